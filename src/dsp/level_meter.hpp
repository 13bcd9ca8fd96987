// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "api.hpp"

namespace kemra::dsp {

// The true-peak interpolator of ITU-R BS.1770-4 Annex 2: 48 taps in four phases of 12; phase p
// interpolates the point p/4 of a sample period on. Coefficient k multiplies the sample k steps
// back, so the four points whose newest input is sample n lie between samples n - 6 and n - 5.
// Phases 2 and 3 are phases 1 and 0 reversed. Every coefficient is a multiple of 2^-16, exact in
// float as in double: the true-peak limiter detects with the very filter the meter measures with.
inline constexpr std::size_t kTruePeakTaps = 12;
inline constexpr double kTruePeakPhase0[kTruePeakTaps] = {
    0.0017089843750,  0.0109863281250,  -0.0196533203125, 0.0332031250000,
    -0.0594482421875, 0.1373291015625,  0.9721679687500,  -0.1022949218750,
    0.0476074218750,  -0.0266113281250, 0.0148925781250,  -0.0083007812500};
inline constexpr double kTruePeakPhase1[kTruePeakTaps] = {
    -0.0291748046875, 0.0292968750000,  -0.0517578125000, 0.0891113281250,
    -0.1665039062500, 0.4650878906250,  0.7797851562500,  -0.2003173828125,
    0.1015625000000,  -0.0582275390625, 0.0330810546875,  -0.0189208984375};

// The per-frame work of a level meter over interleaved float samples, in double precision (it
// measures; it produces no audio). For every frame it gives four readings:
//   0: the channel-weighted sum of squares of the K-weighted signal (the loudness filter is
//      passed in as two second-order sections, so that its design stays with the meter),
//   1: the plain sum of squares over the channels,
//   2: the largest magnitude of any channel's sample,
//   3: the largest magnitude over every channel of the signal 4x oversampled by the
//      interpolator of ITU-R BS.1770-4 Annex 2, and never below reading 2. It lags the input by
//      6 frames (half the filter); tail_true_peak() gives the points after the last sample.
// Non-finite samples are measured as 0.0 and counted, so one NaN cannot poison the filters'
// state for the rest of the stream. Readings do not depend on how the stream is cut into calls.
class KEMRA_API LevelMeterFilter {
public:
    static constexpr std::size_t readings = 4;
    static constexpr std::size_t taps = kTruePeakTaps;
    // Each section: b0, b1, b2, a1, a2 (a0 = 1).
    using Section = std::array<double, 5>;

    LevelMeterFilter(const std::array<Section, 2>& k_weighting, std::vector<double> channel_weights);

    LevelMeterFilter(const LevelMeterFilter&) = delete;
    LevelMeterFilter& operator=(const LevelMeterFilter&) = delete;
    LevelMeterFilter(LevelMeterFilter&&) = default;
    LevelMeterFilter& operator=(LevelMeterFilter&&) = default;

    // Reads `frames` frames of channels() interleaved samples; writes reading r of frame n to
    // out[r * frames + n]. Returns the number of non-finite samples met.
    std::uint64_t process(const float* input, std::size_t frames, double* out);

    // The largest interpolated magnitude of the taps - 1 points that follow the last sample,
    // with the input taken to fall silent there. The state is left unchanged.
    double tail_true_peak() const;

    std::size_t channels() const { return weights_.size(); }

private:
    struct SectionState {
        double z1 = 0.0;
        double z2 = 0.0;
    };

    // For n in [0, frames): the largest magnitude of the four interpolated points whose newest
    // input is line[n + taps - 1], folded into peak[n] by max.
    static void interpolated_peaks(const double* line, std::size_t frames, double* peak);

    std::array<Section, 2> sections_;
    std::vector<double> weights_;
    std::vector<SectionState> state_;  // 2 per channel
    std::vector<double> history_;      // the last taps - 1 samples of each channel, oldest first
    std::vector<double> line_;         // one channel: its history, then the chunk
};

}  // namespace kemra::dsp
