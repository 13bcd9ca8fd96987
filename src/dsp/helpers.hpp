#pragma once

#include <cmath>

namespace kemra::dsp {

// 10^(db / 20), unclamped: very large values overflow to infinity.
inline float db_to_linear(float db) {
    return exp10f(db / 20.0f);
}

// One-pole coefficient for a time constant in milliseconds. Times at or below 0.001 ms (and NaN)
// count as 0.001 ms, which gives a coefficient of about 1e-9: an instantaneous response.
inline float smoothing_coefficient(float ms, float sample_rate) {
    const float t = std::fmax(ms, 0.001f);
    const float n = (t * 0.001f) * sample_rate;
    return expf(-1.0f / n);
}

// One step of a peak follower from `envelope` towards `magnitude`. Attack only on a strict rise;
// equality or a NaN comparison takes the release coefficient.
inline float follow_envelope(float envelope, float magnitude, float attack, float release) {
    const float c = magnitude > envelope ? attack : release;
    return (c * envelope) + ((1.0f - c) * magnitude);
}

}  // namespace kemra::dsp
