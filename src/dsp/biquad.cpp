// SPDX-License-Identifier: BSD-3-Clause
#include "dsp/biquad.hpp"

#include <cmath>

#include "dsp/constants.hpp"

namespace kemra::dsp {

BiquadCoefficients design_biquad(FilterType type, float frequency_hz, float q, float gain_db, float slope,
                                 float sample_rate, float frequency_ceiling) {
    // NaN fails the first test and falls through to fmin, which picks the ceiling.
    float f = frequency_hz < 5.0f ? 5.0f : std::fmin(frequency_hz, frequency_ceiling);
    // At rates up to 10 Hz the 5 Hz floor (and with it the ceiling) lies at or above the Nyquist
    // frequency, where the design has poles on or outside the unit circle and the output runs
    // away. There the frequency is held at 0.499 x sample rate, the value that the ceiling gives
    // at every higher rate; above 10 Hz f is already below half the rate and is kept as it is.
    if (!(f < 0.5f * sample_rate)) {
        f = 0.499f * sample_rate;
    }
    const float w0 = kTwoPi * f / sample_rate;
    float sn = 0.0f;
    float cs = 0.0f;
    sincosf(w0, &sn, &cs);
    const float Q = std::fmax(q, 0.001f);
    const float S = std::fmax(slope, 0.001f);
    const float A = exp10f(gain_db / 40.0f);
    const float alpha = sn / (2.0f * Q);

    float b0 = 0.0f, b1 = 0.0f, b2 = 0.0f, a0 = 1.0f, a1 = 0.0f, a2 = 0.0f;
    switch (type) {
        case FilterType::lowpass:
            b0 = (1.0f - cs) / 2.0f;
            b1 = 1.0f - cs;
            b2 = (1.0f - cs) / 2.0f;
            a0 = 1.0f + alpha;
            a1 = -2.0f * cs;
            a2 = 1.0f - alpha;
            break;
        case FilterType::highpass:
            b0 = (1.0f + cs) / 2.0f;
            b1 = -(1.0f + cs);
            b2 = (1.0f + cs) / 2.0f;
            a0 = 1.0f + alpha;
            a1 = -2.0f * cs;
            a2 = 1.0f - alpha;
            break;
        case FilterType::bandpass:
            b0 = alpha;
            b1 = 0.0f;
            b2 = -alpha;
            a0 = 1.0f + alpha;
            a1 = -2.0f * cs;
            a2 = 1.0f - alpha;
            break;
        case FilterType::notch:
            b0 = 1.0f;
            b1 = -2.0f * cs;
            b2 = 1.0f;
            a0 = 1.0f + alpha;
            a1 = -2.0f * cs;
            a2 = 1.0f - alpha;
            break;
        case FilterType::peak_eq:
            b0 = 1.0f + alpha * A;
            b1 = -2.0f * cs;
            b2 = 1.0f - alpha * A;
            a0 = 1.0f + alpha / A;
            a1 = -2.0f * cs;
            a2 = 1.0f - alpha / A;
            break;
        case FilterType::low_shelf:
        case FilterType::high_shelf: {
            const float alpha_s = (sn / 2.0f) * sqrtf((A + 1.0f / A) * (1.0f / S - 1.0f) + 2.0f);
            const float two_sqrt_a_alpha = 2.0f * sqrtf(A) * alpha_s;
            if (type == FilterType::low_shelf) {
                b0 = A * ((A + 1.0f) - (A - 1.0f) * cs + two_sqrt_a_alpha);
                b1 = 2.0f * A * ((A - 1.0f) - (A + 1.0f) * cs);
                b2 = A * ((A + 1.0f) - (A - 1.0f) * cs - two_sqrt_a_alpha);
                a0 = (A + 1.0f) + (A - 1.0f) * cs + two_sqrt_a_alpha;
                a1 = -2.0f * ((A - 1.0f) + (A + 1.0f) * cs);
                a2 = (A + 1.0f) + (A - 1.0f) * cs - two_sqrt_a_alpha;
            } else {
                b0 = A * ((A + 1.0f) + (A - 1.0f) * cs + two_sqrt_a_alpha);
                b1 = -2.0f * A * ((A - 1.0f) + (A + 1.0f) * cs);
                b2 = A * ((A + 1.0f) + (A - 1.0f) * cs - two_sqrt_a_alpha);
                a0 = (A + 1.0f) - (A - 1.0f) * cs + two_sqrt_a_alpha;
                a1 = 2.0f * ((A - 1.0f) - (A + 1.0f) * cs);
                a2 = (A + 1.0f) - (A - 1.0f) * cs - two_sqrt_a_alpha;
            }
            break;
        }
    }
    return BiquadCoefficients{b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

}  // namespace kemra::dsp
