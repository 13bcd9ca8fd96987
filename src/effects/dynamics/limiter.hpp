// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <memory>

#include "engine/effect_spec.hpp"

namespace kemra {

// Peak limiter without look-ahead. Each sample asks for the gain that would bring it to the
// ceiling; that target is smoothed per channel (attack while the gain falls, release while it
// rises or holds), applied, and the result is clamped hard to +-ceiling. The clamp is what
// guarantees the ceiling while the smoothed gain is still catching up. Channels are independent.
// "limiter", keys in reading order:
//   "ceiling_db" dBFS, unclamped (NaN or +inf: nothing is limited);
//   "attack_ms"  ms, floor 0.001 (NaN counts as the floor);
//   "release_ms" ms, floor 0.001.
std::unique_ptr<Effect> build_limiter(EffectSpec& spec, const EffectContext& context);

}  // namespace kemra
