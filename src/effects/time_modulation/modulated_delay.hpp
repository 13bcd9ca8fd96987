// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <memory>

#include "engine/effect_spec.hpp"

namespace kemra {

// A delay line per channel read at a delay that a sine sweeps between the base delay and the base
// plus the depth, with the wet signal fed back into the line. Serves "chorus", "flanger" and
// "vibrato" (wet output only). Channel c's oscillator leads by c quarter cycles. All channels
// advance one write index and frame counter in step, but no channel reads another's line, so
// with several workers ranges of channels run on their own threads.
// "chorus", "flanger", "vibrato":
//   "delay_ms" (ms): base delay, at least 1 sample; NaN and -inf give 1 sample.
//   "depth_ms" (ms): sweep width, signed, unclamped; NaN gives 0.
//     A "delay_ms" or "depth_ms" of +-inf, or one too long for memory, raises MemoryError.
//   "rate_hz" (Hz): at least 0.01; NaN and +inf give 0.01.
//   "mix" (wet share): clamped to [0, 1], NaN gives 0; ignored by "vibrato".
//   "feedback" (factor): clamped to [-1, 1]; NaN gives 0.
std::unique_ptr<Effect> build_chorus(EffectSpec& spec, const EffectContext& context);
std::unique_ptr<Effect> build_flanger(EffectSpec& spec, const EffectContext& context);
std::unique_ptr<Effect> build_vibrato(EffectSpec& spec, const EffectContext& context);

}  // namespace kemra
