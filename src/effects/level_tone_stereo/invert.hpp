// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <memory>

#include "engine/effect_spec.hpp"

namespace kemra {

// "invert": no keys. Polarity inversion: every sample becomes -x, exactly (the sign bit flips,
// so 0 becomes -0, infinities change sign and NaN stays NaN).
std::unique_ptr<Effect> build_invert(EffectSpec& spec, const EffectContext& context);

}  // namespace kemra
