// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <memory>

#include "engine/effect_spec.hpp"

namespace kemra {

// Multiplies every channel by a sine-driven gain between 1 - depth and 1. Each channel keeps its
// own phase, all starting at 0, so every channel gets the same gain curve.
// "tremolo":
//   "rate_hz" (Hz): at least 0.01; NaN and +inf give 0.01.
//   "depth" (share of level removed at the trough): clamped to [0, 1]; NaN gives 0.
std::unique_ptr<Effect> build_tremolo(EffectSpec& spec, const EffectContext& context);

// Sweeps the balance of channels 0 and 1 with a sine-cosine pan law; never mixes them. Other
// channels, and a mono buffer, pass unchanged.
// "auto_pan":
//   "rate_hz" (Hz): at least 0.01; NaN and +inf give 0.01.
//   "depth" (sweep width): clamped to [0, 1]; NaN gives 0 (held at the centre, -3 dB).
std::unique_ptr<Effect> build_auto_pan(EffectSpec& spec, const EffectContext& context);

}  // namespace kemra
