// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <memory>

#include "engine/effect_spec.hpp"

namespace kemra {

// "bitcrush": "bit_depth" (bits, 1 to 32; NaN counts as 1, +inf as 32; fractions are
// kept). Quantises every sample to a grid of step 1/q, q = 2^(bit_depth - 1), in float32:
// y = round(x * q) / q, rounding halves away from zero. Samples are not clipped: full scale
// keeps its level and louder samples stay on the grid. NaN stays NaN, infinities stay infinite,
// and a product x * q that overflows gives an infinite sample.
std::unique_ptr<Effect> build_bitcrush(EffectSpec& spec, const EffectContext& context);

}  // namespace kemra
