// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <memory>

#include "engine/effect_spec.hpp"

namespace kemra {

// Downward expander: while a channel's peak envelope lies strictly between 0 and the threshold,
// its distance below the threshold (in dB) is multiplied by the ratio. No knee, hold or range
// limit; the makeup gain applies to every sample. Channels are independent.
// "expander", keys in reading order:
//   "threshold_db" dBFS, unclamped;
//   "ratio"        below 1 (or NaN) counts as 1;
//   "attack_ms"    ms, floor 0.001 (NaN counts as the floor);
//   "release_ms"   ms, floor 0.001;
//   "makeup_db"    dB, unclamped, applied to every sample.
std::unique_ptr<Effect> build_expander(EffectSpec& spec, const EffectContext& context);

// Noise gate: a smoothed gain moves towards 1 while the channel's envelope is at or above the
// threshold and towards the floor gain otherwise. The attack and release times serve both the
// envelope and the gain. No hysteresis or hold. Every run starts with the gate closed.
// "noise_gate", keys in reading order:
//   "threshold_db" dBFS, unclamped (an envelope equal to it opens the gate);
//   "attack_ms"    ms, floor 0.001;
//   "release_ms"   ms, floor 0.001;
//   "floor_db"     dB, unclamped: the gain of the closed gate (0 makes the gate
//                  transparent, a positive value amplifies while closed).
std::unique_ptr<Effect> build_noise_gate(EffectSpec& spec, const EffectContext& context);

}  // namespace kemra
