#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>

// Small pieces shared by the dynamics effects: parameter clamps, the hard-knee compression law
// and the walk over one block of one channel.
namespace kemra::dynamics {

// Ratios below 1 (and NaN) count as 1. An infinite ratio is held to the largest finite float so
// that the derived exponents take their limits ((r - 1) / r would be inf / inf = NaN otherwise);
// for every finite ratio the value is the key itself.
inline float clamp_ratio(float ratio) {
    return std::fmin(std::fmax(ratio, 1.0f), FLT_MAX);
}

// Clamps a weight to [low, high]. NaN counts as 0, the neutral weight, rather than poisoning
// every sample of the buffer.
inline float clamp_amount(float amount, float low, float high) {
    if (std::isnan(amount)) {
        return 0.0f;
    }
    return amount < low ? low : std::fmin(amount, high);
}

// Hard-knee downward gain: 1 unless the envelope lies strictly above the threshold (and above 0),
// then (envelope / threshold)^exponent with exponent = 1 / ratio - 1. A NaN envelope or threshold
// fails the tests and gives 1, so the power function runs only on the active side.
inline float compression_gain(float envelope, float threshold_linear, float exponent) {
    if (envelope > threshold_linear && envelope > 0.0f) {
        return powf(envelope / threshold_linear, exponent);
    }
    return 1.0f;
}

// Replaces each sample of block (first_frame, count) of `channel` by step(sample), in frame order.
template <class Step>
inline void for_each_sample(float* data, std::int32_t channels, std::int32_t channel,
                            std::uint64_t first_frame, std::uint64_t count, Step&& step) {
    const auto stride = static_cast<std::uint64_t>(channels);
    float* p = data + first_frame * stride + static_cast<std::uint64_t>(channel);
    for (std::uint64_t k = 0; k < count; ++k, p += stride) {
        *p = step(*p);
    }
}

}  // namespace kemra::dynamics
