// SPDX-License-Identifier: BSD-3-Clause
#pragma once

namespace kemra::dsp {

enum class FilterType { lowpass, highpass, bandpass, notch, peak_eq, low_shelf, high_shelf };

// Normalised by a0, so a0 is 1 and not stored.
struct BiquadCoefficients {
    float b0 = 1.0f;
    float b1 = 0.0f;
    float b2 = 0.0f;
    float a1 = 0.0f;
    float a2 = 0.0f;
};

// Memory of one transposed direct form II section.
struct BiquadState {
    float z1 = 0.0f;
    float z2 = 0.0f;
};

// Cookbook-style second-order design in single precision. The frequency is held to
// [5, frequency_ceiling] (the lower bound tested first), q and slope to at least 0.001. A
// frequency that this leaves at or above half the sample rate (only at rates up to 10 Hz, where
// 5 Hz is no longer below Nyquist) becomes 0.499 x sample rate, so the design stays stable.
// The bandpass has 0 dB gain at its centre; the shelves ignore q. A shelf whose slope and gain
// drive the square root's argument negative yields NaN coefficients, by design.
BiquadCoefficients design_biquad(FilterType type, float frequency_hz, float q, float gain_db, float slope,
                                 float sample_rate, float frequency_ceiling);

inline float biquad_step(const BiquadCoefficients& k, BiquadState& s, float x) {
    const float y = k.b0 * x + s.z1;
    s.z1 = (k.b1 * x - k.a1 * y) + s.z2;
    s.z2 = k.b2 * x - k.a2 * y;
    return y;
}

}  // namespace kemra::dsp
