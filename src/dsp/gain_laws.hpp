// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "dsp/lanes.hpp"
#include "dsp/library_math.hpp"

// Static gain laws of the dynamics effects: envelope in, gain factor out. Each law keeps the
// exponent derived from its ratio, so the per-sample work is one comparison and at most one power.
//
// Each law also offers gain() in two halves, for callers that take many envelopes at once:
// power_base() does the test and the power's argument lane-wise (V is float or Float4) and gives
// NaN where the law is idle, and powers_to_gains() turns those into gains with the library power
// function's results. Where the law is active the argument is never NaN (the tests exclude a NaN envelope
// and threshold, and the quotients of positive values are positive or infinite), so NaN marks
// idleness exactly, and the halves perform gain()'s operations in gain()'s order.
namespace kemra::dsp {

// What power_base gives where a law is idle (the division is skipped when every lane is).
template <class V>
inline V idle() {
    return V{} + __builtin_nanf("");
}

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

    template <class V>
    V power_base(const V& envelope) const {
        const auto active = (envelope > threshold_linear) & (envelope > 0.0f);
        return any_set(active) ? (active ? envelope / threshold_linear : idle<V>()) : idle<V>();
    }
    float finish(float powered) const { return powered; }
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

    template <class V>
    V power_base(const V& envelope) const {
        const auto active = (envelope < threshold_linear) & (envelope > 0.0f);
        return any_set(active) ? (active ? envelope / threshold_linear : idle<V>()) : idle<V>();
    }
    float finish(float powered) const { return powered; }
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

    // Where the tests hold the envelope is above 0 and not NaN, so the select is fmax's value.
    template <class V>
    V power_base(const V& envelope) const {
        const V floor = V{} + 0.000001f;
        const auto active = (envelope > 0.0f) & (envelope < threshold_linear);
        return any_set(active)
                   ? (active ? threshold_linear / (envelope > floor ? envelope : floor) : idle<V>())
                   : idle<V>();
    }
    float finish(float powered) const { return std::fmin(powered, cap_linear); }
};

// power_base() values to gains by `law`, in place: the powers in batches (four at a time where
// the library's power function can be reproduced lane-wise, see library_math.hpp), then the
// law's finish on the active ones and 1 on the idle ones.
template <class Law>
void powers_to_gains(const Law& law, float* values, std::uint64_t count) {
    constexpr std::uint64_t kBatch = 256;
    float powered[kBatch];
    for (std::uint64_t done = 0; done < count; done += kBatch) {
        const std::uint64_t n = count - done < kBatch ? count - done : kBatch;
        float* v = values + done;
        library_powf_many(v, law.exponent, powered, n);
        for (std::uint64_t i = 0; i < n; ++i) {
            const float base = v[i];
            v[i] = base == base ? law.finish(powered[i]) : 1.0f;
        }
    }
}

}  // namespace kemra::dsp
