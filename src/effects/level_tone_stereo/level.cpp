// SPDX-License-Identifier: BSD-3-Clause
#include "effects/level_tone_stereo/level.hpp"

#include <cfloat>
#include <cmath>

#include "dsp/envelope.hpp"
#include "dsp/library_math.hpp"
#include "engine/canonical_nan.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kemra {
namespace {

// Multiplies every sample by a fixed factor, eight at a time.
class GainEffect final : public Effect {
public:
    explicit GainEffect(float db) : Effect(KernelKind::sample), linear_gain_(dsp::db_to_linear(db)) {}

    void process_samples(float* samples, std::uint64_t count) override {
        process_samples_from(samples, samples, count);
    }

    void process_samples_from(const float* source, float* target, std::uint64_t count) override {
        const float factor = linear_gain_;
        std::uint64_t k = 0;
#if defined(__SSE2__)
        const __m128 factors = _mm_set1_ps(factor);
        k = step_vectors(source, target, count, [factors](__m128 x) { return _mm_mul_ps(x, factors); });
#endif
        for (; k < count; ++k) {
            target[k] = canonical(factor * source[k]);
        }
    }

private:
    float linear_gain_;  // 10^(db / 20), unclamped
};

// Hard clipper, symmetric around zero.
class ClipEffect final : public Effect {
public:
    explicit ClipEffect(float threshold)
        : Effect(KernelKind::sample), threshold_(std::fmax(0.0001f, std::fabs(threshold))) {}

    void process_samples(float* samples, std::uint64_t count) override {
        process_samples_from(samples, samples, count);
    }

    void process_samples_from(const float* source, float* target, std::uint64_t count) override {
        const float t = threshold_;
        const float low = -t;
        std::uint64_t k = 0;
#if defined(__SSE2__)
        // The two selects below, four lanes at a time: max(low, x) takes low only where low > x
        // and min(t, lower) takes t only where t < lower, so a NaN lane passes through both.
        const __m128 lows = _mm_set1_ps(low);
        const __m128 highs = _mm_set1_ps(t);
        k = step_vectors(source, target, count,
                         [lows, highs](__m128 x) { return _mm_min_ps(highs, _mm_max_ps(lows, x)); });
#endif
        for (; k < count; ++k) {
            // The lower bound first; a NaN sample fails both tests and passes through. Written
            // as two selects (not branches) so that the compiler can use min/max instructions,
            // whose operand order gives exactly these NaN semantics.
            const float x = source[k];
            const float lower = x < low ? low : x;
            target[k] = canonical(lower > t ? t : lower);
        }
    }

private:
    float threshold_;  // |threshold key|, at least 0.0001
};

// tanh(x * drive) / tanh(max(drive, 1)): full scale stays full scale for drives of 1 and up.
class DistortionEffect final : public Effect {
public:
    // The drive is also held below infinity: an infinite drive would turn silent samples into
    // NaN (0 x inf), while the largest finite drive gives the same hard square wave and keeps 0
    // at 0.
    explicit DistortionEffect(float drive)
        : Effect(KernelKind::sample),
          drive_(std::fmin(std::fmax(0.01f, drive), FLT_MAX)),
          normalizer_(tanhf(std::fmax(drive_, 1.0f))) {}

    // In runs: the driven samples, their hyperbolic tangents in a batch (eight at a time where
    // that reproduces the library's tanhf), then the normalisation.
    void process_samples(float* samples, std::uint64_t count) override {
        const float d = drive_;
        const float n = normalizer_;
        constexpr std::uint64_t kRun = 256;
        float driven[kRun];
        for (std::uint64_t done = 0; done < count; done += kRun) {
            const std::uint64_t m = count - done < kRun ? count - done : kRun;
            float* run = samples + done;
            for (std::uint64_t k = 0; k < m; ++k) {
                driven[k] = run[k] * d;
            }
            dsp::library_tanhf_many(driven, driven, m);
            for (std::uint64_t k = 0; k < m; ++k) {
                run[k] = canonical(driven[k] / n);
            }
        }
    }

private:
    float drive_;       // 0.01 to the largest finite float
    float normalizer_;  // tanh(max(drive, 1))
};

}  // namespace

std::unique_ptr<Effect> build_gain(EffectSpec& spec, const EffectContext&) {
    const float db = read_float_param(spec, "db", 0.0f);
    if (!spec.builds()) {
        return nullptr;
    }
    return std::make_unique<GainEffect>(db);
}

std::unique_ptr<Effect> build_clip(EffectSpec& spec, const EffectContext&) {
    const float threshold = read_float_param(spec, "threshold", 0.98f);
    if (!spec.builds()) {
        return nullptr;
    }
    return std::make_unique<ClipEffect>(threshold);
}

std::unique_ptr<Effect> build_distortion(EffectSpec& spec, const EffectContext&) {
    const float drive = read_float_param(spec, "drive", 2.0f);
    if (!spec.builds()) {
        return nullptr;
    }
    return std::make_unique<DistortionEffect>(drive);
}

}  // namespace kemra
