// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <climits>
#include <cmath>
#include <cstdint>

#include "dsp/constants.hpp"
#include "dsp/lanes.hpp"

// Oscillator phases of the modulation effects.
namespace kemra::dsp {

// Steps a phase by a fixed increment and keeps it in [0, 2 pi): a single subtraction for ordinary
// rates, a full reduction for steps longer than a turn (only a rate above the sample rate steps
// more than a cycle per sample), so the phase cannot grow towards infinity.
struct PhaseAccumulator {
    float increment;  // radians per sample

    float advance(float phase) const {
        phase = phase + increment;
        if (phase >= kTwoPi) {
            phase -= kTwoPi;
            if (phase >= kTwoPi) {
                phase = fmodf(phase, kTwoPi);
            }
        }
        return phase;
    }
};

// The angle of a sweep oscillator at frame n: (n / sample_rate) * (rate * 2 pi). It is formed
// from the frame count and deliberately not wrapped, so its precision falls as the count grows.
struct SweepAngle {
    float sample_rate;
    float omega;  // radians per second

    SweepAngle(float rate_hz, float sample_rate_value)
        : sample_rate(sample_rate_value), omega(rate_hz * kTwoPi) {}

    float at(std::uint64_t frame) const { return (static_cast<float>(frame) / sample_rate) * omega; }

    // at(first + k) into angles[k] for k < count. While the frame numbers fit in 31 bits, four at
    // a time: their 32-bit conversion rounds the same integer to the same float as the 64-bit
    // one, and the quotient and product are the same IEEE operations lane by lane.
    void fill(std::uint64_t first, std::uint64_t count, float* angles) const {
        std::uint64_t k = 0;
        if (first + count <= std::uint64_t{INT32_MAX}) {
            const Float4 rates = broadcast4(sample_rate);
            const Float4 omegas = broadcast4(omega);
            const auto start = static_cast<std::int32_t>(first);
            for (; k + 4 <= count; k += 4) {
                const auto at_k = start + static_cast<std::int32_t>(k);
                const Int4 frames = Int4{at_k, at_k + 1, at_k + 2, at_k + 3};
                store_lanes<4>(angles + k, (__builtin_convertvector(frames, Float4) / rates) * omegas);
            }
        }
        for (; k < count; ++k) {
            angles[k] = at(first + k);
        }
    }
};

}  // namespace kemra::dsp
