// SPDX-License-Identifier: BSD-3-Clause
#include "kernels.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "augment/mixing.hpp"
#include "augment/plans.hpp"
#include "dsp/pcm_conversion.hpp"
#include "effects/registry.hpp"
#include "engine/chain.hpp"
#include "engine/effect.hpp"
#include "engine/effect_spec.hpp"

namespace kemra::harness {
namespace {

// Aborts rather than throwing, so a failed check stops the fuzzer or stress run at once with the
// message on stderr, and no caller can catch it by mistake.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "KERNEL CHECK FAILURE: %s\n", what.c_str());
    std::abort();
}

// A small deterministic generator: the same seed always yields the same sequence, which lets
// make_batch rebuild an identical batch for the reference run and for the pool run.
struct Random {
    std::uint64_t state;
    std::uint32_t next() {
        // Advances the state by one linear congruential step modulo 2^64 and returns the upper 32
        // bits, since the low bits of such a generator repeat with short periods.
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<std::uint32_t>(state >> 32);
    }
    // Returns 0 for n of 0 or 1, which avoids a modulo by zero; larger n take the 32-bit draw
    // modulo n.
    std::uint64_t below(std::uint64_t n) { return n <= 1 ? 0 : next() % n; }
    // In [-1, 1).
    float unit() { return static_cast<float>(static_cast<std::int32_t>(next())) * 0x1p-31f; }
};

// Compares bytes rather than floats, so NaN payloads and the sign of zero must match too; zero
// bytes compare equal without touching the pointers, which may be null for empty vectors.
bool same_bits(const void* a, const void* b, std::size_t bytes) {
    return bytes == 0 || std::memcmp(a, b, bytes) == 0;
}

// ---- sample conversions: a plain model of the rules in dsp/pcm_conversion.cpp ----

// What the clean-up makes of a sample before it is quantised, counting what it changes.
float cleaned(float x, dsp::PcmTally& tally) {
    // NaN becomes silence and counts as non-finite.
    if (std::isnan(x)) {
        ++tally.nonfinite;
        return 0.0f;
    }
    // An infinity becomes full scale with its sign kept, and counts as non-finite rather than
    // clipped.
    if (std::isinf(x)) {
        ++tally.nonfinite;
        return std::copysign(1.0f, x);
    }
    // Only magnitudes strictly above 1 are clipped, so exactly ±1.0 and -0.0 pass unchanged and
    // uncounted.
    if (std::fabs(x) > 1.0f) {
        ++tally.clipped;
        return std::copysign(1.0f, x);
    }
    return x;
}

// A cleaned sample rounded at `bits` bits (nearest, ties to even; +1.0 saturates) and moved into
// a `width`-bit integer: zeros appended below, or the low bits dropped towards minus infinity.
std::int64_t quantised(float c, int bits, int width) {
    // top is 2^(bits-1). At 16 bits, top is 32768, so c = 1.0 gives 32768 and saturates to 32767,
    // while -1.0 keeps -32768.
    const double top = std::ldexp(1.0, bits - 1);
    double v = std::nearbyint(static_cast<double>(c) * top);
    if (v > top - 1.0) {
        v = top - 1.0;
    }
    // v now lies in [-top, top-1], so the conversion cannot overflow.
    auto q = static_cast<std::int64_t>(v);
    // Example: 16 bits into a 32-bit integer multiplies by 65536. 24 bits into 16 shifts right by
    // 8, so -1 stays -1 instead of rounding to 0.
    if (bits < width) {
        q *= std::int64_t{1} << (width - bits);
    } else if (bits > width) {
        q >>= (bits - width);  // arithmetic: towards minus infinity
    }
    return q;
}

// Places the bytes little-endian in the top of a 32-bit word; with 3 bytes they land at shifts 8,
// 16 and 24. A single byte is unsigned with its midpoint at 0x80, so flipping the top bit turns
// 0x80 into 0.
std::uint32_t left_justified(const std::uint8_t* p, int bytes) {
    std::uint32_t u = 0;
    for (int b = 0; b < bytes; ++b) {
        u |= static_cast<std::uint32_t>(p[b]) << (8 * (4 - bytes + b));
    }
    return bytes == 1 ? u ^ 0x80000000u : u;
}

// Reinterprets whole values only; trailing bytes are dropped, so 7 bytes read as floats give one
// value.
template <class T>
std::vector<T> read_values(const std::uint8_t* data, std::size_t size) {
    std::vector<T> values(size / sizeof(T));  // exactly this long: a read past it is a report
    // Skips the copy when nothing fits, since data may be null for an empty input.
    if (!values.empty()) {
        std::memcpy(values.data(), data, values.size() * sizeof(T));
    }
    return values;
}

void check_tally(const dsp::PcmTally& got, const dsp::PcmTally& expected, const char* what) {
    if (got.nonfinite != expected.nonfinite || got.clipped != expected.clipped) {
        fail(std::string(what) + ": the counts of non-finite and clipped samples differ from the model");
    }
}

// Each integer times the scale is exact in float, so the library's result must match it bit for
// bit.
template <class Int>
void check_integers_to_floats(const std::vector<Int>& integers, float scale) {
    std::vector<float> out(integers.size());
    dsp::pcm_to_float(integers.data(), out.data(), integers.size());
    for (std::size_t i = 0; i < integers.size(); ++i) {
        const float expected = static_cast<float>(integers[i]) * scale;
        if (!same_bits(&out[i], &expected, sizeof(float))) {
            fail("pcm_to_float: sample " + std::to_string(i) + " of " + std::to_string(integers.size()));
        }
    }
}

// float_to_pcm writes the cleaned samples back into its input, so it gets a copy. Each
// written-back sample, each integer and both counts are then checked against the model.
template <class Int>
void check_floats_to_integers(const std::vector<float>& samples, int bits) {
    constexpr int kWidth = 8 * static_cast<int>(sizeof(Int));
    std::vector<float> chunk(samples);
    std::vector<Int> out(samples.size());
    const dsp::PcmTally tally = dsp::float_to_pcm(chunk.data(), out.data(), chunk.size(), bits);
    dsp::PcmTally expected;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const float c = cleaned(samples[i], expected);
        if (!same_bits(&chunk[i], &c, sizeof(float))) {
            fail("float_to_pcm: sample " + std::to_string(i) + " was not written back cleaned");
        }
        // Widened to 64 bits to compare with the model, which works at any width.
        if (static_cast<std::int64_t>(out[i]) != quantised(c, bits, kWidth)) {
            fail("float_to_pcm: sample " + std::to_string(i) + " at " + std::to_string(bits) + " bits in " +
                 std::to_string(kWidth));
        }
    }
    check_tally(tally, expected, "float_to_pcm");
}

void check_packed(const std::uint8_t* data, std::size_t size, const std::vector<float>& samples,
                  int sample_bytes) {
    const auto k = static_cast<std::size_t>(sample_bytes);
    // Bytes to floats: exactly count * k bytes in, count floats out.
    {
        // Trailing bytes that do not fill a sample are dropped, and the copy holds exactly count *
        // k bytes, so a read past the end shows up under the sanitizers.
        const std::size_t count = size / k;
        std::vector<std::uint8_t> packed(data, data + count * k);
        std::vector<float> out(count);
        dsp::packed_to_float(packed.data(), out.data(), count, sample_bytes);
        for (std::size_t i = 0; i < count; ++i) {
            // Example with 2 bytes 0x00 0x80: the word is 0x80000000, read as int32 that is -2^31,
            // and times 2^-31 it gives -1.0.
            const float expected = static_cast<float>(static_cast<std::int32_t>(
                                       left_justified(packed.data() + k * i, sample_bytes))) *
                                   0x1p-31f;
            if (!same_bits(&out[i], &expected, sizeof(float))) {
                fail("packed_to_float: sample " + std::to_string(i) + ", " + std::to_string(sample_bytes) +
                     " bytes");
            }
        }
    }
    // Floats to bytes: rounded at the file's depth, 8k bits, and placed in the top k bytes of 32.
    std::vector<float> chunk(samples);
    std::vector<std::uint8_t> out(samples.size() * k);
    const dsp::PcmTally tally = dsp::float_to_packed(chunk.data(), out.data(), chunk.size(), sample_bytes);
    dsp::PcmTally expected;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const float c = cleaned(samples[i], expected);
        if (!same_bits(&chunk[i], &c, sizeof(float))) {
            fail("float_to_packed: sample " + std::to_string(i) + " was not written back cleaned");
        }
        // The model rounds at 8k bits into a 32-bit word, flips the sign bit for the unsigned
        // single-byte form, and expects byte b to be bits 8*(4-k+b) of that word.
        std::uint32_t u =
            static_cast<std::uint32_t>(static_cast<std::int32_t>(quantised(c, 8 * static_cast<int>(k), 32)));
        if (sample_bytes == 1) {
            u ^= 0x80000000u;
        }
        for (std::size_t b = 0; b < k; ++b) {
            if (out[k * i + b] != static_cast<std::uint8_t>(u >> (8 * (4 - k + b)))) {
                fail("float_to_packed: sample " + std::to_string(i) + ", " + std::to_string(sample_bytes) +
                     " bytes");
            }
        }
    }
    check_tally(tally, expected, "float_to_packed");
}

// Only std::invalid_argument counts as a refusal; any other exception propagates, and a normal
// return fails the check.
template <class Call>
void check_refused(const Call& call, const char* what) {
    try {
        call();
    } catch (const std::invalid_argument&) {
        return;
    }
    fail(std::string(what) + " was not refused");
}

// ---- plans ----

class DefaultsSpec final : public EffectSpec {
public:
    // Every key keeps its default, so plan chains differ only in the effect types drawn.
    float read_float(const char*, float default_value) override { return default_value; }
    std::int32_t read_int(const char*, std::int32_t default_value) override { return default_value; }
};

// A batch whose clips' samples live in `storage`, drawn from `seed`: the same seed makes the same
// batch, with chains of its own.
PlannedBatch make_batch(std::uint64_t seed, std::vector<std::vector<float>>& storage) {
    // Every size, step kind and sample comes from this generator, in a fixed order, so equal seeds
    // give equal batches.
    Random random{seed};
    const auto types = effect_types();
    PlannedBatch batch;
    const std::size_t clips = 1 + random.below(4);
    batch.clips.resize(clips);
    storage.assign(clips, {});
    for (std::size_t i = 0; i < clips; ++i) {
        PlannedClip& clip = batch.clips[i];
        // One clip in eight is empty; the rest have 1 to 2500 frames.
        clip.frames = random.below(8) == 0 ? 0 : 1 + random.below(2500);
        clip.channels = static_cast<std::int32_t>(1 + random.below(3));
        const std::uint64_t floats = clip.frames * static_cast<std::uint64_t>(clip.channels);
        storage[i].resize(floats);
        for (float& sample : storage[i]) {
            sample = random.unit() * 0.8f;
        }
        clip.output = storage[i].data();
        const std::uint64_t steps = 1 + random.below(4);
        for (std::uint64_t s = 0; s < steps; ++s) {
            PlanStep step;
            switch (random.below(3)) {
                case 0: {
                    step.chain = std::make_unique<EffectChain>();
                    const EffectContext context = make_context(48000, clip.channels);
                    const std::uint64_t effects = 1 + random.below(2);
                    for (std::uint64_t e = 0; e < effects; ++e) {
                        DefaultsSpec spec;
                        step.chain->push_back(types[random.below(types.size())].build(spec, context));
                    }
                    // An empty clip gets no latency, whatever its chain reports.
                    step.latency = clip.frames != 0 ? step.chain->latency() : 0;
                    break;
                }
                case 1: {
                    step.kind = PlanStep::Kind::mask;
                    // The mask covers [start, end] within the clip, and its fade is at most half
                    // that span. With 0 frames, start, end and the fade length are all 0.
                    step.start = random.below(clip.frames + 1);
                    step.end = step.start + random.below(clip.frames - step.start + 1);
                    // The fade falls geometrically: 0.9, 0.81, 0.729, and so on.
                    step.fade.resize(random.below((step.end - step.start) / 2 + 1));
                    float level = 1.0f;
                    for (float& fade : step.fade) {
                        level *= 0.9f;
                        fade = level;
                    }
                    // Every mask drawn here lies inside its clip, so mask_fits must accept it.
                    if (!mask_fits(step.start, step.end, step.fade.size(), clip.frames)) {
                        fail("mask_fits refused a mask within its clip");
                    }
                    break;
                }
                default:
                    step.kind = PlanStep::Kind::noise;
                    // The noise has one float per sample of the clip.
                    step.noise.resize(floats);
                    for (float& sample : step.noise) {
                        sample = random.unit();
                    }
                    // The SNR ranges over -10 to 49 dB.
                    step.snr_db = static_cast<double>(random.below(60)) - 10.0;
                    break;
            }
            batch.add_step(i, std::move(step));
        }
    }
    return batch;
}

// Holds a batch's clip outputs after running it on the calling thread.
struct Reference {
    std::vector<std::vector<float>> outputs;
};

// The clips' output pointers aim into reference.outputs, so running the batch fills the reference
// in place; the stop flag is never raised.
Reference run_here(std::uint64_t seed) {
    Reference reference;
    PlannedBatch batch = make_batch(seed, reference.outputs);
    const std::atomic<bool> stop{false};
    run_batch(batch, stop);
    return reference;
}

// A job for a pool, with its clips' storage.
struct PoolJob {
    // The clips write into storage, so it must live as long as the job; make_batch fills it in the
    // constructor.
    std::uint64_t seed;
    std::vector<std::vector<float>> storage;
    PlanJob job;

    explicit PoolJob(std::uint64_t s) : seed(s) { job.batch = make_batch(seed, storage); }
};

// Relies on equal seeds giving equal clip sizes, so each storage vector and its reference have the
// same length.
bool matches(const PoolJob& job, const Reference& reference) {
    for (std::size_t i = 0; i < job.storage.size(); ++i) {
        if (!same_bits(job.storage[i].data(), reference.outputs[i].data(),
                       job.storage[i].size() * sizeof(float))) {
            return false;
        }
    }
    return true;
}

// Polls 600 times at 100 ms each, which is 60 s in all.
void wait_done(PlanPool& pool, const PlanJob& job) {
    // A batch takes milliseconds; one not done after a minute is a hang.
    for (int i = 0; i < 600; ++i) {
        if (pool.wait(job, std::chrono::milliseconds(100))) {
            return;
        }
    }
    fail("plan pool: a batch was not done after 60 s");
}

}  // namespace

// The first three bytes pick the depth, the packed width and the float mode; an input shorter than
// three bytes reads the missing ones as zero.
void check_conversions(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t header[3] = {size > 0 ? data[0] : std::uint8_t{0},
                                    size > 1 ? data[1] : std::uint8_t{0},
                                    size > 2 ? data[2] : std::uint8_t{0}};
    const std::size_t skipped = size < 3 ? size : 3;
    data += skipped;
    size -= skipped;
    static constexpr int kBits[4] = {8, 16, 24, 32};
    const int bits = kBits[header[0] % 4];
    // Gives a packed width of 1 to 4 bytes.
    const int sample_bytes = 1 + header[1] % 4;

    // The same bytes are read as both int16 and int32 samples.
    check_integers_to_floats(read_values<std::int16_t>(data, size), 0x1p-15f);
    check_integers_to_floats(read_values<std::int32_t>(data, size), 0x1p-31f);

    // The floats: raw bit patterns (NaN payloads, infinities, huge and subnormal values), or
    // samples near full scale with some exactly on it, just beyond it, or halfway between two
    // steps of the chosen depth (where the rounding's ties go to even).
    std::vector<float> samples = read_values<float>(data, size);
    // An odd third byte replaces the raw patterns with scaled integers; spread runs from 1.0 to
    // 1.3, so some samples land past full scale.
    if (header[2] % 2 == 1) {
        const std::vector<std::int32_t> integers = read_values<std::int32_t>(data, size);
        const float spread = 1.0f + static_cast<float>(header[2] % 7) * 0.05f;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            samples[i] = static_cast<float>(integers[i]) * 0x1p-31f * spread;
            // The integer modulo 11 chooses the case. For case 2 at 16 bits with step 3, the
            // sample is 3.5/32768; times top that gives 3.5, which rounds to 4 (ties to even). A
            // negative integer gives a negative step.
            switch (static_cast<std::uint32_t>(integers[i]) % 11) {
                case 0: samples[i] = integers[i] < 0 ? -1.0f : 1.0f; break;
                case 1:
                    samples[i] = integers[i] < 0 ? std::nextafter(-1.0f, -2.0f) : std::nextafter(1.0f, 2.0f);
                    break;
                case 2: {
                    const auto step = static_cast<float>((integers[i] >> 8) % 1000);
                    samples[i] = std::ldexp(step + 0.5f, 1 - bits);
                    break;
                }
                case 3: samples[i] = -0.0f; break;
                default: break;
            }
        }
    }
    // The same samples are checked at both integer widths, so the depth is either widened or
    // narrowed.
    check_floats_to_integers<std::int16_t>(samples, bits);
    check_floats_to_integers<std::int32_t>(samples, bits);
    check_packed(data, size, samples, sample_bytes);

    float sample = 0.5f;
    std::int32_t integer = 0;
    std::uint8_t byte = 0;
    // An unsupported depth and packed widths of 0 and 5 must each throw std::invalid_argument.
    check_refused([&] { dsp::float_to_pcm(&sample, &integer, 1, 12); }, "12 bits");
    check_refused([&] { dsp::float_to_packed(&sample, &byte, 1, 0); }, "a packed width of 0 bytes");
    check_refused([&] { dsp::packed_to_float(&byte, &sample, 1, 5); }, "a packed width of 5 bytes");
}

// kind 0 gives a silent signal, 1 silent noise, 2 a NaN in the signal, 3 -inf in the noise, and 4
// to 7 ordinary input. Loudness ranges from 2^-40 to 2^39.
void check_mixing(std::uint64_t seed, std::size_t frames) {
    Random random{seed};
    const std::uint64_t kind = random.below(8);
    const float loudness = std::ldexp(1.0f, static_cast<int>(random.below(80)) - 40);
    std::vector<float> a(frames);
    std::vector<float> n(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        a[i] = kind == 0 ? 0.0f : random.unit() * loudness;
        n[i] = kind == 1 ? 0.0f : random.unit();
    }
    if (frames > 0 && kind == 2) {
        a[random.below(frames)] = NAN;
    }
    if (frames > 0 && kind == 3) {
        n[random.below(frames)] = -INFINITY;
    }
    // The SNR ranges over -40 to 79.9 dB.
    const double snr_db = static_cast<double>(random.below(1200)) / 10.0 - 40.0;
    // A sentinel value that shows a refused mix wrote nothing to y.
    constexpr float kUntouched = 12345.0f;
    std::vector<float> y(frames, kUntouched);
    const bool mixed = mix_at_snr(a.data(), n.data(), y.data(), frames, snr_db);
    std::vector<float> in_place(a);
    // The output may alias the input: the in-place call must decide the same and give the same
    // bits.
    const bool mixed_in_place = mix_at_snr(in_place.data(), n.data(), in_place.data(), frames, snr_db);
    if (mixed != mixed_in_place) {
        fail("mix_at_snr: in place, it decided otherwise");
    }
    // A silent or non-finite input, or zero frames, must always be refused.
    if (mixed && (frames == 0 || kind < 4)) {
        fail("mix_at_snr: mixed where a signal was silent or not finite");
    }
    for (std::size_t i = 0; i < frames; ++i) {
        const float expected = mixed ? in_place[i] : kUntouched;
        if (!same_bits(&y[i], &expected, sizeof(float)) ||
            (!mixed && !same_bits(&in_place[i], &a[i], sizeof(float)))) {
            fail("mix_at_snr: sample " + std::to_string(i) +
                 (mixed ? " differs in place" : " written though refused"));
        }
    }
}

// The references run first, on this thread, and each pool phase rebuilds the same batches from the
// same seeds.
void check_plan_pool(std::uint64_t seed, unsigned threads) {
    constexpr std::uint64_t kJobs = 5;
    std::vector<Reference> references;
    for (std::uint64_t j = 0; j < kJobs; ++j) {
        references.push_back(run_here(seed + j));
    }

    // Every batch queued at once, then taken back: each as it ran on this thread.
    {
        PlanPool pool(threads);
        // Each job is held by unique_ptr because the pool keeps the address passed to submit, and
        // growing the vector must not move the job.
        std::vector<std::unique_ptr<PoolJob>> jobs;
        for (std::uint64_t j = 0; j < kJobs; ++j) {
            jobs.push_back(std::make_unique<PoolJob>(seed + j));
            pool.submit(&jobs.back()->job);
        }
        for (std::uint64_t j = 0; j < kJobs; ++j) {
            wait_done(pool, jobs[j]->job);
            if (jobs[j]->job.failure || !matches(*jobs[j], references[j])) {
                fail("plan pool: a batch run by the pool differs from the same batch run here");
            }
        }
        if (pool.forked() || pool.closed()) {
            fail("plan pool: an open pool of this process says it is forked or closed");
        }
    }

    // Closed from two threads at once while batches are queued and running (one abandoned with
    // stop_all first): every batch ends done, each with its output, Interrupted or the closed
    // pool's error; and a closed pool takes nothing more.
    {
        auto pool = std::make_unique<PlanPool>(threads);
        std::vector<std::unique_ptr<PoolJob>> jobs;
        for (std::uint64_t j = 0; j < kJobs; ++j) {
            jobs.push_back(std::make_unique<PoolJob>(seed + j));
            pool->submit(&jobs.back()->job);
        }
        // Even seeds abandon the batches with stop_all before closing, so both paths are covered.
        if (seed % 2 == 0) {
            pool->stop_all();
        }
        // close runs from two threads at once; both calls must return, and the join waits for the
        // other.
        std::thread other([&] { pool->close(); });
        pool->close();
        other.join();
        for (std::uint64_t j = 0; j < kJobs; ++j) {
            const PlanJob& job = jobs[j]->job;
            // A zero timeout only asks whether the batch is already done.
            if (!pool->wait(job, std::chrono::milliseconds(0))) {
                fail("plan pool: a batch is not done after the pool closed");
            }
            if (!job.failure) {
                if (!matches(*jobs[j], references[j])) {
                    fail("plan pool: a batch that ran to its end differs");
                }
                continue;
            }
            // A failure is rethrown so it can be sorted: Interrupted and the closed pool's own
            // message are accepted, and any other runtime_error fails.
            try {
                std::rethrow_exception(job.failure);
            } catch (const Interrupted&) {
            } catch (const std::runtime_error& error) {
                if (std::string(error.what()) != "The plan pool was closed before this batch ran.") {
                    fail(std::string("plan pool: unexpected failure: ") + error.what());
                }
            }
        }
        // fail aborts rather than throws, so the catch below only takes the pool's refusal.
        PoolJob late(seed);
        try {
            pool->submit(&late.job);
            fail("plan pool: a closed pool took a batch");
        } catch (const std::runtime_error&) {
        }
        if (!pool->closed()) {
            fail("plan pool: a closed pool says it is open");
        }
    }

    // Deleted with batches queued: the destructor closes it, and every batch is done.
    {
        std::vector<std::unique_ptr<PoolJob>> jobs;
        {
            // With one thread the three batches run one at a time, so the destructor can meet some
            // of them still queued.
            PlanPool pool(1);
            for (std::uint64_t j = 0; j < 3; ++j) {
                jobs.push_back(std::make_unique<PoolJob>(seed + j));
                pool.submit(&jobs.back()->job);
            }
        }
        for (const auto& job : jobs) {
            // done must be set on every batch by the time the destructor returns.
            if (!job->job.done) {
                fail("plan pool: a batch was left undone by the pool's deletion");
            }
        }
    }

    // A pool of zero threads must throw std::invalid_argument from its constructor.
    check_refused([] { PlanPool pool(0); }, "a pool of no threads");
}

}  // namespace kemra::harness
