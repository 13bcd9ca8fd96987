// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <memory>

#include "engine/effect_spec.hpp"

namespace kemra {

// Level-independent transient shaper. Two peak followers per channel, a fast one (1 ms rise,
// 12 ms fall) and a slow one with the given times; their relative difference is positive at
// onsets (scaled by "attack") and negative in decays (scaled by "sustain"). No threshold, so the
// gain depends only on the envelope's shape. The gain is held to [0.15, 4].
// "transient_shaper", keys in reading order:
//   "attack"     onset weight, clamped to [-1, 2] (NaN counts as 0);
//   "sustain"    decay weight, clamped to [-1, 2] (NaN counts as 0);
//   "attack_ms"  ms, rise time of the slow envelope, floor 0.001 (NaN counts as the
//                floor);
//   "release_ms" ms, fall time of the slow envelope, floor 0.001.
std::unique_ptr<Effect> build_transient_shaper(EffectSpec& spec, const EffectContext& context);

}  // namespace kemra
