// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <memory>

#include "engine/effect_spec.hpp"

namespace kemra {

// "gain": "db" (dB, unclamped). Multiplies every sample by 10^(db / 20).
std::unique_ptr<Effect> build_gain(EffectSpec& spec, const EffectContext& context);
// "clip": "threshold" (linear; sign ignored, at least 0.0001). Hard clipper,
// symmetric around zero; a NaN sample passes through.
std::unique_ptr<Effect> build_clip(EffectSpec& spec, const EffectContext& context);
// "distortion": "drive" (linear factor, at least 0.01, at most the largest finite
// float). tanh(x * drive) / tanh(max(drive, 1)): full scale stays full scale for drives of 1 and up.
std::unique_ptr<Effect> build_distortion(EffectSpec& spec, const EffectContext& context);

}  // namespace kemra
