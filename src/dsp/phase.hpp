#pragma once

#include <cmath>
#include <cstdint>

#include "dsp/constants.hpp"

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
};

}  // namespace kemra::dsp
