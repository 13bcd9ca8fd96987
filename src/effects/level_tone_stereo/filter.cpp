// SPDX-License-Identifier: BSD-3-Clause
#include "effects/level_tone_stereo/filter.hpp"

#include <algorithm>
#include <vector>

#include "dsp/biquad.hpp"
#include "dsp/biquad_lanes.hpp"
#include "dsp/constants.hpp"
#include "effects/lane_group_effect.hpp"
#include "engine/interruption.hpp"
#include "memory/allocation.hpp"

namespace kemra {
namespace {

// Runs N consecutive sections of the cascade over `count` frames, for kLanes channels side by
// side, with the coefficients and the states held in registers for the whole block. Section i
// has coefficients k[i] and, for lane l, its state at states[i][l * spacing[i]]. Within a frame
// the sections run in cascade order, so section i + 1 of one frame can overlap section i of the
// next in the pipeline. A single channel takes the scalar path, the others one SSE lane each:
// every lane performs the scalar step's operations in the same order.
template <int kLanes, std::size_t N>
void run_sections(const dsp::BiquadCoefficients* coefficients, dsp::BiquadState* const* states,
                  const std::uint64_t* spacing, float* p, std::uint64_t stride, std::uint64_t count) {
    if constexpr (kLanes == 1) {
        dsp::BiquadCoefficients k[N];
        dsp::BiquadState s[N];
        for (std::size_t i = 0; i < N; ++i) {
            k[i] = coefficients[i];
            s[i] = *states[i];
        }
        for (std::uint64_t n = 0; n < count; ++n, p += stride) {
            float x = *p;
            for (std::size_t i = 0; i < N; ++i) {
                x = dsp::biquad_step(k[i], s[i], x);
            }
            *p = x;
        }
        for (std::size_t i = 0; i < N; ++i) {
            *states[i] = s[i];
        }
    } else {
        dsp::BiquadLanes k[N];
        dsp::BiquadStateLanes s[N];
        for (std::size_t i = 0; i < N; ++i) {
            k[i] = dsp::BiquadLanes(coefficients[i]);
            s[i] = dsp::BiquadStateLanes::gather<kLanes>(states[i], spacing[i]);
        }
        for (std::uint64_t n = 0; n < count; ++n, p += stride) {
            dsp::Float4 x = dsp::load_lanes<kLanes>(p);
            for (std::size_t i = 0; i < N; ++i) {
                x = k[i].step(s[i], x);
            }
            dsp::store_lanes<kLanes>(p, x);
        }
        for (std::size_t i = 0; i < N; ++i) {
            s[i].template scatter<kLanes>(states[i], spacing[i]);
        }
    }
}

// Sections are applied in chunks of up to four, each chunk over the whole block before the
// next. Every section sees exactly the sequence of values it would see if all sections ran
// frame by frame, and the arithmetic of each step is unchanged, so the output is bit-identical
// to the frame-major cascade: and so to filters run one after the other, whatever the blocks.
constexpr std::uint64_t kSectionsPerPass = 4;

// A cascade of millions of sections takes seconds even over a few frames, so it looks for a
// request to stop after about this many section steps (microseconds of work) within a block;
// the walk then abandons the call. A block of fewer steps is short, and the walk looks between
// chunks of a few blocks.
constexpr std::uint64_t kStepsPerStopCheck = std::uint64_t{1} << 12;

// Identical sections of one filter, with their state: channel c's sections are entries
// [c * stages, (c + 1) * stages) of `states`, in cascade order.
struct SectionRun {
    dsp::BiquadCoefficients coefficients;
    std::uint64_t stages;  // at least 1
    ZeroedArray<dsp::BiquadState> states;
};

// The cascade of every run's sections, in order, for kLanes adjacent channels, the first of
// which is channel `first` with its samples at `p`.
template <int kLanes>
void run_cascade(std::vector<SectionRun>& runs, std::uint64_t sections, std::int32_t first, float* p,
                 std::uint64_t stride, std::uint64_t count) {
    const std::uint64_t steps_per_pass = std::max<std::uint64_t>(1, kSectionsPerPass * count);
    const std::uint64_t passes_per_check = std::max<std::uint64_t>(1, kStepsPerStopCheck / steps_per_pass);
    const auto channel = static_cast<std::uint64_t>(first);
    std::uint64_t passes = 0;
    std::size_t run = 0;
    std::uint64_t taken = 0;  // sections of runs[run] already in a pass
    for (std::uint64_t done = 0; done < sections; done += kSectionsPerPass) {
        if (++passes == passes_per_check) {
            passes = 0;
            if (stop_requested()) {
                return;
            }
        }
        const std::uint64_t n = std::min(sections - done, kSectionsPerPass);
        dsp::BiquadCoefficients k[kSectionsPerPass];
        dsp::BiquadState* states[kSectionsPerPass];
        std::uint64_t spacing[kSectionsPerPass];
        for (std::uint64_t i = 0; i < n; ++i, ++taken) {
            if (taken == runs[run].stages) {
                ++run;
                taken = 0;
            }
            SectionRun& r = runs[run];
            k[i] = r.coefficients;
            states[i] = r.states.data() + channel * r.stages + taken;
            spacing[i] = r.stages;
        }
        switch (n) {
            case 1: run_sections<kLanes, 1>(k, states, spacing, p, stride, count); break;
            case 2: run_sections<kLanes, 2>(k, states, spacing, p, stride, count); break;
            case 3: run_sections<kLanes, 3>(k, states, spacing, p, stride, count); break;
            default: run_sections<kLanes, 4>(k, states, spacing, p, stride, count); break;
        }
    }
}

// A biquad of one of the seven kinds, cascaded as `stages` identical sections, with its own
// state per channel. The cascade's response is the section's response to the power `stages`.
// A filter built right after another in a chain takes the other's sections in: the chain then
// runs one cascade where it ran two, in one pass over the samples instead of two, and every
// section still sees the values it saw.
class FilterEffect final : public LaneGroupEffect<FilterEffect> {
public:
    FilterEffect(dsp::FilterType type, float frequency_hz, float q, float gain_db, float slope,
                 std::int32_t stages, const EffectContext& context)
        : channels_(std::max<std::int32_t>(context.channels, 0)) {
        const auto count = static_cast<std::uint64_t>(std::max<std::int32_t>(stages, 1));
        // Both factors are below 2^31, so the product cannot overflow 64 bits.
        require_allocatable(count * static_cast<std::uint64_t>(channels_), sizeof(dsp::BiquadState),
                            {"stages", static_cast<double>(stages), "filter sections"});
        runs_.push_back({dsp::design_biquad(type, frequency_hz, q, gain_db, slope, context.sample_rate,
                                            context.frequency_ceiling),
                         count,
                         ZeroedArray<dsp::BiquadState>(count * static_cast<std::uint64_t>(channels_))});
        sections_ = count;
    }

    void reset() override {
        for (SectionRun& run : runs_) {
            run.states.zero();
        }
    }

    bool absorb(Effect& next) override {
        auto* other = dynamic_cast<FilterEffect*>(&next);
        if (other == nullptr || other->channels_ != channels_) {
            return false;
        }
        runs_.reserve(runs_.size() + other->runs_.size());
        for (SectionRun& run : other->runs_) {
            runs_.push_back(std::move(run));
        }
        sections_ += other->sections_;
        other->runs_.clear();
        other->sections_ = 0;
        return true;
    }

private:
    friend LaneGroupEffect<FilterEffect>;

    // Interleaved channels are adjacent in memory, so lanes load them together.
    template <int kLanes>
    void run(float* samples, std::uint64_t frames, std::uint64_t stride, std::int32_t first) {
        run_cascade<kLanes>(runs_, sections_, first, samples, stride, frames);
    }

    std::int32_t channels_;
    std::vector<SectionRun> runs_;  // in cascade order; one per filter taken in
    std::uint64_t sections_ = 0;    // their stages together
};

struct FilterDefaults {
    float frequency_hz;
    float q;
};

std::unique_ptr<Effect> build_filter(dsp::FilterType type, FilterDefaults defaults, EffectSpec& spec,
                                     const EffectContext& context) {
    const float frequency_hz = read_float_param(spec, "frequency_hz", defaults.frequency_hz);
    const float q = read_float_param(spec, "q", defaults.q);
    const float gain_db = read_float_param(spec, "gain_db", 0.0f);
    const float slope = read_float_param(spec, "slope", 1.0f);
    const std::int32_t stages = read_int_param(spec, "stages", 1);
    if (!spec.builds()) {
        return nullptr;
    }
    return std::make_unique<FilterEffect>(type, frequency_hz, q, gain_db, slope, stages, context);
}

}  // namespace

std::unique_ptr<Effect> build_lowpass(EffectSpec& spec, const EffectContext& context) {
    return build_filter(dsp::FilterType::lowpass, {8000.0f, dsp::kButterworthQ}, spec, context);
}

std::unique_ptr<Effect> build_highpass(EffectSpec& spec, const EffectContext& context) {
    return build_filter(dsp::FilterType::highpass, {120.0f, dsp::kButterworthQ}, spec, context);
}

std::unique_ptr<Effect> build_bandpass(EffectSpec& spec, const EffectContext& context) {
    return build_filter(dsp::FilterType::bandpass, {1200.0f, dsp::kButterworthQ}, spec, context);
}

std::unique_ptr<Effect> build_notch(EffectSpec& spec, const EffectContext& context) {
    return build_filter(dsp::FilterType::notch, {1200.0f, dsp::kButterworthQ}, spec, context);
}

std::unique_ptr<Effect> build_peak_eq(EffectSpec& spec, const EffectContext& context) {
    return build_filter(dsp::FilterType::peak_eq, {1000.0f, 1.0f}, spec, context);
}

std::unique_ptr<Effect> build_low_shelf(EffectSpec& spec, const EffectContext& context) {
    return build_filter(dsp::FilterType::low_shelf, {120.0f, dsp::kButterworthQ}, spec, context);
}

std::unique_ptr<Effect> build_high_shelf(EffectSpec& spec, const EffectContext& context) {
    return build_filter(dsp::FilterType::high_shelf, {8000.0f, dsp::kButterworthQ}, spec, context);
}

}  // namespace kemra
