// SPDX-License-Identifier: BSD-3-Clause
#include "augment/mixing.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

namespace kemra {
namespace {

// The mean of the squares in double: eight running sums over interleaved samples, joined in a
// fixed tree, so the result is the same on every machine and the adds do not wait on each other.
double mean_square(const float* x, std::size_t count) {
    double lanes[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        for (std::size_t k = 0; k < 8; ++k) {
            const double v = static_cast<double>(x[i + k]);
            lanes[k] += v * v;
        }
    }
    for (std::size_t k = 0; i < count; ++i, ++k) {
        const double v = static_cast<double>(x[i]);
        lanes[k] += v * v;
    }
    const double sum =
        ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
    return sum / static_cast<double>(count);
}

// A level in dB (10 log10 of a mean square), or NaN where there is none: silence, a non-finite
// sample, or an overflowing square.
double level_db(const float* x, std::size_t count) {
    const double ms = count != 0 ? mean_square(x, count) : 0.0;
    return ms > 0.0 && std::isfinite(ms) ? 10.0 * std::log10(ms) : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

// y = a + n x g over `count` samples, with g setting the noise snr_db below the audio by RMS;
// false, with nothing written, when either has no level to set it by. y may be a.
bool mix_at_snr(const float* a, const float* n, float* y, std::size_t count, double snr_db) {
    const double signal_db = level_db(a, count);
    const double noise_db = level_db(n, count);
    if (!(std::isfinite(signal_db) && std::isfinite(noise_db))) {
        return false;
    }
    const auto gain = static_cast<float>(std::pow(10.0, (signal_db - snr_db - noise_db) / 20.0));
    for (std::size_t i = 0; i < count; ++i) {
        const float scaled = n[i] * gain;
        y[i] = a[i] + scaled;
    }
    return true;
}

}  // namespace kemra
