// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cmath>

#include "dsp/constants.hpp"

// Parameter clamps shared by the time and modulation effects.
//
// The clamps give the documented ranges for ordinary values and a definite value for NaN, which
// every comparison rejects: a NaN depth, mix or feedback turns the parameter off (0), a NaN rate
// runs at the floor rate.
namespace kemra::time_modulation {

// [0, 1]; NaN gives 0.
inline float clamp_unit(float value) {
    return value > 0.0f ? (value < 1.0f ? value : 1.0f) : 0.0f;
}

// [-1, 1]; NaN gives 0.
inline float clamp_signed_unit(float value) {
    if (value < -1.0f) {
        return -1.0f;
    }
    if (value > 1.0f) {
        return 1.0f;
    }
    return value == value ? value : 0.0f;
}

// Oscillator rate in hertz, at least 0.01. NaN, +inf, and rates whose angular frequency
// (rate x 2 pi) overflows float give 0.01 Hz: no sample grid represents them, and a sine of an
// infinite angle is undefined.
inline float oscillator_rate(float rate_hz) {
    if (!(rate_hz > 0.01f) || !std::isfinite(rate_hz * dsp::kTwoPi)) {
        return 0.01f;
    }
    return rate_hz;
}

}  // namespace kemra::time_modulation
