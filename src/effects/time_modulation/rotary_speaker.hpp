// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <memory>

#include "engine/effect_spec.hpp"

namespace kemra {

// Two-rotor cabinet by amplitude modulation and panning, no delay modulation. A low-pass crossover
// splits each channel into a drum band (amplitude-modulated by the drum rotor) and a horn band
// (amplitude-modulated by the horn rotor and, on channels 0 and 1, panned by it with a
// sine-cosine law). A mono buffer and channels from 2 up get the horn's mono gain instead.
// "rotary_speaker":
//   "rate_hz" (horn revolutions per second; the drum turns at 0.62 x): at least
//     0.01 (the drum's own rate too); NaN and +inf give 0.01.
//   "depth" (horn pan depth): clamped to [0, 1]; NaN gives 0.
//   "mix" (wet share): clamped to [0, 1]; NaN gives 0.
//   "crossover_hz" (Hz): held to [5, max(0.499 x sr, 5)]; NaN gives the upper bound.
//     At rates up to 10 Hz, where 5 Hz is not below half the rate, it is 0.499 x sr.
std::unique_ptr<Effect> build_rotary_speaker(EffectSpec& spec, const EffectContext& context);

}  // namespace kemra
