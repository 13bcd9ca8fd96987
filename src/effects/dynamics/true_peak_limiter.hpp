// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <memory>

#include "engine/effect_spec.hpp"

namespace kemra {

// A look-ahead limiter that holds the true peak (the largest magnitude of the signal 4x
// oversampled by the level meter's own interpolator) at or below a ceiling. One gain for all
// channels, so the stereo image holds. Peaks are detected on the meter's interpolated points
// and on those of a longer (32-tap, full-band Kaiser-windowed sinc) interpolator, which reads
// content near the Nyquist frequency as other meters' and players' resamplers do at their
// default settings (up to half a decibel above the meter, and not above them); each
// frame's required gain is held over a window that reaches the look-ahead and the filter's span
// on either side, then averaged over the look-ahead (a linear ramp down, never a step) and
// released by a one-pole smoother. Because the held gain varies by at most 1 / (look-ahead + 1)
// of itself per sample within any interpolator span, the interpolated output can exceed what a
// constant gain would give by at most 2.4 times that, and the gain aims that much (about
// 0.09 dB at the defaults) below the ceiling: the meter never reads above it. A signal whose
// true peak stays below the ceiling by that margin passes bit for bit, delayed.
// The output lags the input by the look-ahead plus 27 frames (latency()).
// "true_peak_limiter", keys in reading order:
//   "ceiling_db"   dBTP, unclamped (NaN or +inf: nothing is limited; -inf: silence);
//   "lookahead_ms" ms, clamped to [0.5, 50] (NaN counts as 0.5), rounded to whole
//                  frames, at most 262143 (50 ms up to 5.2 MHz);
//   "release_ms"   ms, at least 1 (NaN counts as 1); a release faster than the
//                  look-ahead widens the margin below the ceiling.
// A NaN or infinite input sample is left out of detection (measured as 0, as the meter does) and
// comes out as it went in, times the gain: only that output sample is non-finite. Finite samples
// above about 1e12 (240 dBFS) are held further below the ceiling than needed, never above it.
std::unique_ptr<Effect> build_true_peak_limiter(EffectSpec& spec, const EffectContext& context);

}  // namespace kemra
