// SPDX-License-Identifier: BSD-3-Clause
#include "module/mixing.hpp"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "engine/chain.hpp"
#include "module/interruptible.hpp"
#include "module/pipeline.hpp"

namespace py = pybind11;

namespace kemra {
namespace {

using Samples = py::array_t<float, py::array::c_style | py::array::forcecast>;

// The mean of the squares in double: eight running sums over interleaved samples, joined in a
// fixed tree, so the result is the same on every machine and the adds do not wait on each other.
double mean_square(const float* x, std::size_t count) {
    double lanes[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        for (std::size_t k = 0; k < 8; ++k) {
            const double v = static_cast<double>(x[i + k]);
            lanes[k] += v * v;
        }
    }
    for (std::size_t k = 0; i < count; ++i, ++k) {
        const double v = static_cast<double>(x[i]);
        lanes[k] += v * v;
    }
    const double sum = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
    return sum / static_cast<double>(count);
}

// A level in dB (10 log10 of a mean square), or NaN where there is none: silence, a non-finite
// sample, or an overflowing square.
double level_db(const float* x, std::size_t count) {
    const double ms = count != 0 ? mean_square(x, count) : 0.0;
    return ms > 0.0 && std::isfinite(ms) ? 10.0 * std::log10(ms) : NAN;
}

// y = a + n x g over `count` samples, with g setting the noise snr_db below the audio by RMS;
// false, with nothing written, when either has no level to set it by. y may be a.
bool mix_at_snr(const float* a, const float* n, float* y, std::size_t count, double snr_db) {
    const double signal_db = level_db(a, count);
    const double noise_db = level_db(n, count);
    if (!(std::isfinite(signal_db) && std::isfinite(noise_db))) {
        return false;
    }
    const auto gain = static_cast<float>(std::pow(10.0, (signal_db - snr_db - noise_db) / 20.0));
    for (std::size_t i = 0; i < count; ++i) {
        const float scaled = n[i] * gain;
        y[i] = a[i] + scaled;
    }
    return true;
}

void check_same_shape(const Samples& audio, const Samples& noise) {
    if (audio.ndim() != 2 || noise.ndim() != 2 || audio.shape(0) != noise.shape(0) ||
        audio.shape(1) != noise.shape(1)) {
        throw py::value_error("audio and noise must be (frames, channels) arrays of the same shape.");
    }
}

// audio + noise x g, with g setting the noise snr_db below the audio by RMS; None when either has
// no level to set it by. One pass each for the two levels and one for the sum, the interpreter
// unlocked throughout: this runs beside other clips' effects on the threads of a map.
py::object add_at_snr(const Samples& audio, const Samples& noise, double snr_db) {
    check_same_shape(audio, noise);
    const auto count = static_cast<std::size_t>(audio.size());
    Samples out({audio.shape(0), audio.shape(1)});
    bool mixed = false;
    {
        py::gil_scoped_release unlocked;
        mixed = mix_at_snr(audio.data(), noise.data(), out.mutable_data(), count, snr_db);
    }
    return mixed ? py::object(std::move(out)) : py::object(py::none());
}

// One step of a clip's plan, read and built with the interpreter lock held, run without it.
struct PlanStep {
    enum class Kind { chain, mask, noise };
    Kind kind = Kind::chain;
    std::unique_ptr<EffectChain> chain;  // chain: built, with its latency
    std::uint64_t latency = 0;
    std::uint64_t start = 0;             // mask: frames [start, end) are multiplied by the window
    std::uint64_t end = 0;
    Samples levels;                      // mask: the fade's levels, down towards 0 (may be empty)
    Samples noise;                       // noise: (frames, channels), mixed in by RMS at snr_db
    double snr_db = 0.0;
};

struct PlannedClip {
    Samples audio;
    py::array_t<float> out;
    std::uint64_t frames = 0;
    std::int32_t channels = 1;
    std::vector<PlanStep> steps;
    std::uint64_t longest_walk = 0;  // frames of the longest walk with latency, else 0
};

std::uint64_t whole(const py::handle& value, const char* what) {
    const auto number = value.cast<long long>();
    if (number < 0) {
        throw py::value_error(std::string(what) + " must be at least 0.");
    }
    return static_cast<std::uint64_t>(number);
}

PlanStep read_step(const py::handle& entry, const PlannedClip& clip, std::int32_t sample_rate) {
    const auto step = py::reinterpret_borrow<py::tuple>(entry);
    const std::string kind = step[0].cast<std::string>();
    PlanStep read;
    if (kind == "chain" && step.size() == 2) {
        read.chain = std::make_unique<EffectChain>();
        build_chain(*read.chain, step[1].cast<py::list>(), make_context(sample_rate, clip.channels),
                    clip.frames * static_cast<std::uint64_t>(clip.channels) * sizeof(float));
        read.latency = clip.frames != 0 ? read.chain->latency() : 0;
        return read;
    }
    if (kind == "mask" && step.size() == 4) {
        read.kind = PlanStep::Kind::mask;
        read.start = whole(step[1], "a mask's start");
        read.end = whole(step[2], "a mask's end");
        read.levels = step[3].cast<Samples>();
        if (read.levels.ndim() != 1 || read.start > read.end || read.end > clip.frames ||
            2 * static_cast<std::uint64_t>(read.levels.size()) > read.end - read.start) {
            throw py::value_error("A mask must lie within the clip, its two fades within the mask.");
        }
        return read;
    }
    if (kind == "noise" && step.size() == 3) {
        read.kind = PlanStep::Kind::noise;
        read.noise = step[1].cast<Samples>();
        check_same_shape(clip.audio, read.noise);
        read.snr_db = step[2].cast<double>();
        return read;
    }
    throw py::value_error("A plan's steps are ('chain', specs), ('mask', start, end, levels) or "
                          "('noise', noise, snr_db), not " + std::string(py::repr(entry)));
}

// The silence of a mask: the level falls over the first levels.size() frames, is 0 between, and
// comes back over the last as many, every sample of every channel multiplied by its frame's level.
void apply_mask(const PlanStep& step, float* y, std::int32_t channels) {
    const std::uint64_t length = step.end - step.start;
    const auto fade = static_cast<std::uint64_t>(step.levels.size());
    const float* levels = step.levels.data();
    const auto width = static_cast<std::uint64_t>(channels);
    for (std::uint64_t i = 0; i < length; ++i) {
        const float level = i < fade ? levels[i] : i >= length - fade ? levels[length - 1 - i] : 0.0f;
        float* frame = y + (step.start + i) * width;
        for (std::uint64_t c = 0; c < width; ++c) {
            frame[c] *= level;
        }
    }
}

// Runs one clip's plan over its output, which holds the clip; `scratch` holds longest_walk frames.
void run_clip(PlannedClip& clip, float* scratch, const std::atomic<bool>& stop) {
    float* y = clip.out.mutable_data();
    const std::uint64_t floats = clip.frames * static_cast<std::uint64_t>(clip.channels);
    WalkSettings walk = walk_settings(0, 0);
    walk.stop = &stop;
    for (const PlanStep& step : clip.steps) {
        if (stop.load(std::memory_order_relaxed)) {
            return;
        }
        switch (step.kind) {
            case PlanStep::Kind::chain:
                if (clip.frames == 0) {
                    break;
                }
                if (step.latency == 0) {
                    step.chain->process(y, y, clip.frames, clip.channels, walk);
                } else {
                    // As process_pipeline lines a chain with latency up: the walk goes on over
                    // that much silence, and the output starts that far in.
                    const std::uint64_t walked = clip.frames + step.latency;
                    std::memcpy(scratch, y, floats * sizeof(float));
                    std::memset(scratch + floats, 0,
                                step.latency * static_cast<std::uint64_t>(clip.channels) * sizeof(float));
                    step.chain->process(scratch, scratch, walked, clip.channels, walk);
                    std::memcpy(y, scratch + step.latency * static_cast<std::uint64_t>(clip.channels),
                                floats * sizeof(float));
                }
                break;
            case PlanStep::Kind::mask:
                apply_mask(step, y, clip.channels);
                break;
            case PlanStep::Kind::noise:
                mix_at_snr(y, step.noise.data(), y, static_cast<std::size_t>(floats), step.snr_db);
                break;
        }
    }
}

// The outputs of many clips' plans, run one after the other in one call that releases the
// interpreter lock once: a map's worker spends its time here while the calling thread draws the
// next clips, instead of taking the lock back between every clip's steps.
py::list run_plans(const py::list& clips, std::int32_t sample_rate) {
    check_sample_rate(sample_rate);
    std::vector<PlannedClip> planned(static_cast<std::size_t>(PyList_GET_SIZE(clips.ptr())));
    std::uint64_t scratch_frames = 0;
    std::int32_t scratch_channels = 1;
    for (std::size_t i = 0; i < planned.size(); ++i) {
        const auto pair = clips[i].cast<py::tuple>();
        if (pair.size() != 2) {
            throw py::value_error("run_plans takes a list of (audio, steps) pairs.");
        }
        PlannedClip& clip = planned[i];
        clip.audio = pair[0].cast<Samples>();
        check_buffer_dimensions(clip.audio);
        clip.channels = check_channel_count(clip.audio.shape(1));
        clip.frames = static_cast<std::uint64_t>(clip.audio.shape(0));
        for (const py::handle entry : pair[1].cast<py::list>()) {
            clip.steps.push_back(read_step(entry, clip, sample_rate));
            const std::uint64_t latency = clip.steps.back().latency;
            if (latency != 0 && (clip.frames + latency) * static_cast<std::uint64_t>(clip.channels) >
                                    scratch_frames * static_cast<std::uint64_t>(scratch_channels)) {
                scratch_frames = clip.frames + latency;
                scratch_channels = clip.channels;
            }
        }
        clip.out = new_buffer(clip.audio.shape(0), clip.audio.shape(1));
        std::memcpy(clip.out.mutable_data(), clip.audio.data(),
                    clip.frames * static_cast<std::uint64_t>(clip.channels) * sizeof(float));
    }
    std::vector<float> scratch(static_cast<std::size_t>(scratch_frames * static_cast<std::uint64_t>(scratch_channels)));
    run_interruptibly([&](const std::atomic<bool>& stop) {
        for (PlannedClip& clip : planned) {
            run_clip(clip, scratch.data(), stop);
        }
    });
    py::list outputs;
    for (PlannedClip& clip : planned) {
        outputs.append(std::move(clip.out));
    }
    return outputs;
}

}  // namespace

void bind_mixing(py::module_& module) {
    module.def("add_at_snr", &add_at_snr, py::arg("audio"), py::arg("noise"), py::arg("snr_db"),
               "audio + noise x gain (float32 (frames, channels) arrays of one shape), the gain setting the "
               "noise's RMS level snr_db below the audio's; None when either is silent or not finite.");
    module.def("run_plans", &run_plans, py::arg("clips"), py::arg("sample_rate"),
               "The outputs of (audio, steps) pairs, each audio a float32 (frames, channels) array and its "
               "steps, in order, ('chain', specs) (as process_pipeline), ('mask', start, end, levels) (frames "
               "[start, end) multiplied by a window that falls over the levels, is 0, and comes back) or "
               "('noise', noise, snr_db) (add_at_snr), all run with the interpreter lock released once.");
}

}  // namespace kemra
