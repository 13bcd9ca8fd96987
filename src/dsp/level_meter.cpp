// SPDX-License-Identifier: BSD-3-Clause
#include "dsp/level_meter.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kemra::dsp {
namespace {

// Each interpolated point is a sum over kTaps input samples, so each channel carries its last
// kHistory samples from one call to the next.
constexpr std::size_t kTaps = LevelMeterFilter::taps;
constexpr std::size_t kHistory = kTaps - 1;

constexpr const double (&kPhase0)[kTaps] = kTruePeakPhase0;
constexpr const double (&kPhase1)[kTaps] = kTruePeakPhase1;

}  // namespace

LevelMeterFilter::LevelMeterFilter(const std::array<Section, 2>& k_weighting,
                                   std::vector<double> channel_weights)
    : sections_(k_weighting),
      weights_(std::move(channel_weights)),
      state_(weights_.size() * 2),
      history_(weights_.size() * kHistory, 0.0) {}

// `line` must hold kHistory + frames values, the oldest first. Four points are interpolated for
// each frame, from the two phase tables read forwards and then backwards, and the largest
// magnitude raises peak[n], which may already hold other channels' values.
void LevelMeterFilter::interpolated_peaks(const double* line, std::size_t frames, double* peak) {
    // Each point sums its taps in order in its own accumulators; the loop over frames is what
    // the compiler turns into vector instructions.
    for (std::size_t n = 0; n < frames; ++n) {
        const double* newest = line + n + kHistory;
        double p0 = 0.0, p1 = 0.0, p2 = 0.0, p3 = 0.0;
#pragma GCC unroll 12
        for (std::size_t k = 0; k < kTaps; ++k) {
            const double x = *(newest - k);
            p0 += kPhase0[k] * x;
            p1 += kPhase1[k] * x;
            p2 += kPhase1[kTaps - 1 - k] * x;
            p3 += kPhase0[kTaps - 1 - k] * x;
        }
        const double largest =
            std::max(std::max(std::fabs(p0), std::fabs(p1)), std::max(std::fabs(p2), std::fabs(p3)));
        peak[n] = std::max(peak[n], largest);
    }
}

// `out` holds four blocks of `frames` doubles: weighted energy summed over channels, unweighted
// energy, sample peak and true peak. The return value counts the non-finite samples, each of which
// was metered as 0.
std::uint64_t LevelMeterFilter::process(const float* input, std::size_t frames, double* out) {
    const std::size_t channels = weights_.size();
    double* weighted = out;
    double* energy = out + frames;
    double* peak = out + 2 * frames;
    double* true_peak = out + 3 * frames;
    std::fill(out, out + readings * frames, 0.0);
    line_.resize(kHistory + frames);
    std::uint64_t nonfinite = 0;

    for (std::size_t c = 0; c < channels; ++c) {
        double* history = &history_[c * kHistory];
        // line_ is the channel's stored history followed by this call's samples, so the
        // interpolator reads across call boundaries.
        std::copy(history, history + kHistory, line_.begin());
        double* samples = line_.data() + kHistory;
        for (std::size_t n = 0; n < frames; ++n) {
            double x = input[n * channels + c];
            if (!std::isfinite(x)) {
                ++nonfinite;
                x = 0.0;
            }
            samples[n] = x;
        }

        const Section& s0 = sections_[0];
        const Section& s1 = sections_[1];
        SectionState a = state_[2 * c];
        SectionState b = state_[2 * c + 1];
        const double w = weights_[c];
        for (std::size_t n = 0; n < frames; ++n) {
            const double x = samples[n];
            // Two biquads in transposed direct form II. Coefficients 0 to 2 act on the input and 3
            // to 4 on the output, and the states are kept in locals and written back after the
            // loop.
            const double u = s0[0] * x + a.z1;
            a.z1 = (s0[1] * x - s0[3] * u) + a.z2;
            a.z2 = s0[2] * x - s0[4] * u;
            const double y = s1[0] * u + b.z1;
            b.z1 = (s1[1] * u - s1[3] * y) + b.z2;
            b.z2 = s1[2] * u - s1[4] * y;
            weighted[n] += w * (y * y);
            energy[n] += x * x;
            peak[n] = std::max(peak[n], std::fabs(x));
        }
        state_[2 * c] = a;
        state_[2 * c + 1] = b;

        interpolated_peaks(line_.data(), frames, true_peak);
        // The last kHistory entries become the new history. When frames is smaller than kHistory,
        // they include part of the old history.
        std::copy(line_.end() - kHistory, line_.end(), history);
    }
    for (std::size_t n = 0; n < frames; ++n) {
        // The true peak is never reported below the sample peak.
        true_peak[n] = std::max(true_peak[n], peak[n]);
    }
    return nonfinite;
}

double LevelMeterFilter::tail_true_peak() const {
    // The zeros after each channel's history stand for kHistory silent frames, which flush the
    // interpolator's remaining output. The peaks are combined across all channels.
    std::array<double, 2 * kHistory> line{};
    std::array<double, kHistory> peak{};
    for (std::size_t c = 0; c < weights_.size(); ++c) {
        std::copy_n(&history_[c * kHistory], kHistory, line.begin());
        interpolated_peaks(line.data(), kHistory, peak.data());
    }
    return *std::max_element(peak.begin(), peak.end());
}

}  // namespace kemra::dsp
