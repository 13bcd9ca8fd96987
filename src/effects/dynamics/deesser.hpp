// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <memory>

#include "engine/effect_spec.hpp"

namespace kemra {

// Broadband de-esser. A high-passed copy of each channel (the side chain, never written out)
// drives a peak envelope and the compressor's hard-knee law; the share "amount" of that gain
// reduction is applied to the whole, unfiltered sample. Channels are independent.
// "deesser", keys in reading order:
//   "frequency_hz" Hz, held to [5, max(0.499 * sample rate, 5)] (NaN counts as the
//                  upper bound; at rates up to 10 Hz, 0.499 * sample rate); detection high-pass
//                  corner, Q fixed at 0.7071068;
//   "threshold_db" dBFS, unclamped, compared with the side-chain envelope;
//   "ratio"        below 1 (or NaN) counts as 1;
//   "attack_ms"    ms, floor 0.001 (NaN counts as the floor);
//   "release_ms"   ms, floor 0.001;
//   "amount"       share of the gain reduction applied, clamped to [0, 1] (NaN
//                  counts as 0).
std::unique_ptr<Effect> build_deesser(EffectSpec& spec, const EffectContext& context);

}  // namespace kemra
