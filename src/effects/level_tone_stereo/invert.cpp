// SPDX-License-Identifier: BSD-3-Clause
#include "effects/level_tone_stereo/invert.hpp"

#include "engine/canonical_nan.hpp"

namespace kemra {
namespace {

// Negation rather than a product with -1: it is exact for every sample, and the compiler turns the
// loop into a sign-bit flip of whole vectors. A NaN, whatever its sign, is written as the one NaN.
class InvertEffect final : public Effect {
public:
    InvertEffect() : Effect(KernelKind::sample) {}

    void process_samples(float* samples, std::uint64_t count) override {
        process_samples_from(samples, samples, count);
    }

    void process_samples_from(const float* source, float* target, std::uint64_t count) override {
        std::uint64_t k = 0;
#if defined(__SSE2__)
        // Negation flips the sign bit and nothing else, eight at a time.
        const __m128 sign = _mm_set1_ps(-0.0f);
        k = step_vectors(source, target, count, [sign](__m128 x) { return _mm_xor_ps(x, sign); });
#endif
        for (; k < count; ++k) {
            target[k] = canonical(-source[k]);
        }
    }
};

}  // namespace

std::unique_ptr<Effect> build_invert(EffectSpec& spec, const EffectContext&) {
    if (!spec.builds()) {
        return nullptr;
    }
    return std::make_unique<InvertEffect>();
}

}  // namespace kemra
