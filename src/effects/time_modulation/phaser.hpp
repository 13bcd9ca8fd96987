// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <memory>

#include "engine/effect_spec.hpp"

namespace kemra {

// A chain of identical first-order all-pass stages whose break frequency one sine sweeps for all
// channels at once, with the chain's previous output fed back into its input and a dry/wet mix.
// The channels never meet, so with several workers ranges of channels run on their own threads,
// each computing the shared sweep for itself.
// "phaser":
//   "rate_hz" (Hz): at least 0.01; NaN and +inf give 0.01.
//   "depth" (0 to 1): clamped to [0, 1]; NaN gives 0. The break frequency sweeps
//     from 0.35 x centre to (0.35 + 1.65 x depth) x centre, held within [80 Hz, 0.45 x sr]; at
//     rates up to 160 Hz, where 80 Hz is not below half the rate, it stays at 0.45 x sr.
//   "center_hz" (Hz): at least 80; NaN gives 80, +inf holds the sweep at 0.45 x sr.
//   "feedback" (factor): clamped to [-1, 1]; NaN gives 0.
//   "mix" (wet share): clamped to [0, 1]; NaN gives 0.
//   "stages" (integer): at least 1; a count too large for memory raises MemoryError.
std::unique_ptr<Effect> build_phaser(EffectSpec& spec, const EffectContext& context);

}  // namespace kemra
