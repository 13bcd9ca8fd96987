// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <memory>

#include "engine/effect_spec.hpp"

namespace kemra {

// Feed-forward hard-knee compressor: while a channel's peak envelope lies above the threshold its
// level above the threshold is divided by the ratio (in dB); the makeup gain applies to every
// sample. Each channel is detected on its own.
// "compressor", keys in reading order:
//   "threshold_db" dBFS, unclamped;
//   "ratio"        below 1 (or NaN) counts as 1;
//   "attack_ms"    ms, floor 0.001 (NaN counts as the floor);
//   "release_ms"   ms, floor 0.001;
//   "makeup_db"    dB, unclamped, applied to every sample.
std::unique_ptr<Effect> build_compressor(EffectSpec& spec, const EffectContext& context);

// Upward compressor: while a channel's peak envelope lies strictly between 0 and the threshold,
// its distance below the threshold (in dB) is divided by the ratio, with the boost capped at
// max_gain. Silence and material at or above the threshold pass unchanged.
// "upward_compression", keys in reading order:
//   "threshold_db" dBFS, unclamped;
//   "ratio"        below 1 (or NaN) counts as 1;
//   "attack_ms"    ms, floor 0.001;
//   "release_ms"   ms, floor 0.001;
//   "max_gain_db"  dB, cap on the computed gain (a negative value attenuates; NaN
//                  leaves the gain uncapped).
std::unique_ptr<Effect> build_upward_compression(EffectSpec& spec, const EffectContext& context);

}  // namespace kemra
