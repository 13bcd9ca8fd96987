// SPDX-License-Identifier: BSD-3-Clause
#include "effects/level_tone_stereo/bitcrush.hpp"

#include <cmath>

#include "engine/canonical_nan.hpp"

namespace kemra {
namespace {

// Rounds every sample to the nearest multiple of 1/q. For a whole bit depth q is a power of two,
// so the product and the quotient are exact and only the rounding to an integer changes a value.
class BitcrushEffect final : public Effect {
public:
    explicit BitcrushEffect(float bit_depth)
        : Effect(KernelKind::sample),
          // fmax before fmin: a NaN depth fails fmax's comparison and becomes 1.
          levels_(powf(2.0f, std::fmin(std::fmax(1.0f, bit_depth), 32.0f) - 1.0f)) {}

    void process_samples(float* samples, std::uint64_t count) override {
        process_samples_from(samples, samples, count);
    }

    void process_samples_from(const float* source, float* target, std::uint64_t count) override {
        const float q = levels_;
        for (std::uint64_t k = 0; k < count; ++k) {
            target[k] = canonical(roundf(source[k] * q) / q);
        }
    }

private:
    float levels_;  // q = 2^(bit_depth - 1), 1 to 2^31
};

}  // namespace

std::unique_ptr<Effect> build_bitcrush(EffectSpec& spec, const EffectContext&) {
    const float bit_depth = read_float_param(spec, "bit_depth", 8.0f);
    if (!spec.builds()) {
        return nullptr;
    }
    return std::make_unique<BitcrushEffect>(bit_depth);
}

}  // namespace kemra
