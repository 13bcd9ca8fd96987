// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <memory>

#include "engine/effect_spec.hpp"

namespace kemra {

// A peaking band whose gain follows the level in that band. Per block and channel: a bandpass
// detector at the band's centre drives a peak envelope over the unprocessed block; the envelope
// at the block's end sets the band gain (0 dB at the threshold, the full `cut_db` at twice the
// threshold and above); then the block runs through a peaking filter designed for that gain.
// Because the gain is decided once per block, the output depends on block_size (not on workers).
// "dynamic_eq", keys in reading order:
//   "frequency_hz"  Hz; designed within [5, max(0.499 * sample rate, 5)]
//                   (NaN becomes the upper bound); at rates up to 10 Hz, 0.499 * sample rate
//   "threshold_db"  dB, unclamped (+inf or NaN: the band never acts;
//                   -inf: any band level acts in full)
//   "cut_db"        dB, unclamped; the band gain at full action (an idle band is
//                   exactly 0 dB whatever its value; a non-finite value turns acting blocks NaN)
//   "q"             quality factor; at least 0.001 (NaN becomes 0.001)
//   "attack_ms"     ms; at or below 0.001 (or NaN) counts as 0.001
//   "release_ms"    ms; at or below 0.001 (or NaN) counts as 0.001
std::unique_ptr<Effect> build_dynamic_eq(EffectSpec& spec, const EffectContext& context);

}  // namespace kemra
