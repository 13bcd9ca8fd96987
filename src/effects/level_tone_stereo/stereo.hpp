// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <memory>

#include "engine/effect_spec.hpp"

namespace kemra {

// Both act on channels 0 (left) and 1 (right) only; a mono buffer and channels 2 and up pass
// unchanged. They run on the calling thread whatever the worker count.

// "pan": "position" (below -1 becomes -1, above 1 becomes 1, NaN becomes 1).
// Constant-power pan: each channel is only scaled, never mixed into the other.
std::unique_ptr<Effect> build_pan(EffectSpec& spec, const EffectContext& context);
// "stereo_width": "width" (factor; below 0 becomes 0, NaN becomes 0, no upper bound;
// +inf turns the pair to +-inf where it differs and NaN where it is identical). Mid/side width:
// the side signal is scaled by the width.
std::unique_ptr<Effect> build_stereo_width(EffectSpec& spec, const EffectContext& context);

}  // namespace kemra
