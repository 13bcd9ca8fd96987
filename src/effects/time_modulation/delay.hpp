// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <memory>

#include "engine/effect_spec.hpp"

namespace kemra {

// A feedback echo of a whole number of samples, independent per channel:
// e[n] = x[n - D] + feedback * e[n - D], output (1 - mix) * x + mix * e.
// "delay":
//   "delay_ms" (ms): rounded to whole samples, halves away from zero; 0, negative,
//     NaN or -inf give a one-sample line; +inf or a line too long for memory raise MemoryError.
//   "feedback" (factor): clamped to [-1, 1]; NaN gives 0.
//   "mix" (wet share): clamped to [0, 1]; NaN gives 0.
std::unique_ptr<Effect> build_delay(EffectSpec& spec, const EffectContext& context);

// A fractional-sample feedback echo whose channels 0 and 1 are crossed in the output and in the
// feedback, so successive echoes alternate sides. Channels from 2 up (and a mono buffer) get an
// uncrossed echo. All channels share one write index, so it runs on the calling thread.
// "ping_pong_delay":
//   "delay_ms" (ms): fractional, at least 1 sample (NaN and -inf give 1 sample);
//     +inf or a line too long for memory raise MemoryError.
//   "feedback" (factor): clamped to [-1, 1]; NaN gives 0.
//   "mix" (wet share): clamped to [0, 1]; NaN gives 0.
std::unique_ptr<Effect> build_ping_pong_delay(EffectSpec& spec, const EffectContext& context);

}  // namespace kemra
