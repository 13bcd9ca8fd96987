#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>

// Static gain laws of the dynamics effects: envelope in, gain factor out. Each law keeps the
// exponent derived from its ratio, so the per-sample work is one comparison and at most one power.
namespace kemra::dsp {

// Ratios below 1 (and NaN) count as 1. An infinite ratio is held to the largest finite float so
// that the derived exponents take their limits ((r - 1) / r would be inf / inf = NaN otherwise);
// for every finite ratio the value is the key itself.
inline float clamp_ratio(float ratio) {
    return std::fmin(std::fmax(ratio, 1.0f), FLT_MAX);
}

// Hard-knee downward compression: 1 unless the envelope lies strictly above the threshold (and
// above 0), then (envelope / threshold)^(1 / ratio - 1). A NaN envelope or threshold fails the
// tests and gives 1, so the power function runs only on the active side.
struct CompressionLaw {
    float threshold_linear;
    float exponent;

    CompressionLaw(float threshold, float ratio)
        : threshold_linear(threshold), exponent((1.0f / ratio) + -1.0f) {}

    float gain(float envelope) const {
        if (envelope > threshold_linear && envelope > 0.0f) {
            return powf(envelope / threshold_linear, exponent);
        }
        return 1.0f;
    }
};

// Downward expansion: while the envelope lies strictly between 0 and the threshold, the gain is
// (envelope / threshold)^(ratio - 1); 1 elsewhere.
struct ExpansionLaw {
    float threshold_linear;
    float exponent;

    ExpansionLaw(float threshold, float ratio) : threshold_linear(threshold), exponent(ratio + -1.0f) {}

    float gain(float envelope) const {
        if (envelope < threshold_linear && envelope > 0.0f) {
            return powf(envelope / threshold_linear, exponent);
        }
        return 1.0f;
    }
};

// Upward compression: while the envelope lies strictly between 0 and the threshold, the gain is
// (threshold / envelope)^((ratio - 1) / ratio), capped at `cap_linear`; 1 elsewhere.
struct UpwardCompressionLaw {
    float threshold_linear;
    float exponent;
    float cap_linear;

    UpwardCompressionLaw(float threshold, float ratio, float cap)
        : threshold_linear(threshold), exponent((ratio + -1.0f) / ratio), cap_linear(cap) {}

    float gain(float envelope) const {
        if (envelope > 0.0f && envelope < threshold_linear) {
            // The floor keeps the quotient finite for denormal envelopes; fmin ignores a NaN cap.
            return std::fmin(powf(threshold_linear / std::fmax(envelope, 0.000001f), exponent), cap_linear);
        }
        return 1.0f;
    }
};

// Envelopes to gains by `law`, in place. Out of line, with the law read through a reference:
// across the power function's calls the loop then keeps only pointers (in registers the call
// preserves) and reads the law's floats from memory, instead of saving and restoring registers
// around every call. The calls need none of each other's results, so the processor overlaps them.
template <class Law>
[[gnu::noinline]] void apply_gain_law(const Law& law, float* values, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
        values[i] = law.gain(values[i]);
    }
}

}  // namespace kemra::dsp
