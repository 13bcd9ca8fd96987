// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <memory>

#include "engine/effect_spec.hpp"

namespace kemra {

// A biquad of one of the seven kinds, cascaded as "stages" identical sections, with its own
// state per channel. The cascade's response is the section's response to the power "stages".
// Every filter type reads the same five keys, in this order, even those its design ignores
// (a non-numeric value under an unused key still fails):
//   "frequency_hz"  Hz; below 5 becomes 5, above the call's ceiling
//                   (max(0.499 * sample rate, 5)) becomes the ceiling, NaN becomes the ceiling;
//                   at rates up to 10 Hz, where 5 Hz is not below half the rate, every value
//                   becomes 0.499 * sample rate
//   "q"             quality factor; at least 0.001 (NaN becomes 0.001);
//                   ignored by the shelves
//   "gain_db"       dB, unclamped; used by peak and shelves only
//   "slope"         shelf slope S; at least 0.001 (NaN becomes 0.001); shelves only
//   "stages"        integer; below 1 becomes 1; 8 bytes of state per stage per channel
//
// Defaults: "lowpass" 8000 Hz / q 0.7071068, "highpass" 120 Hz / 0.7071068,
// "bandpass" 1200 Hz / 0.7071068 (0 dB at the centre), "notch" 1200 Hz / 0.7071068,
// "peak_eq" 1000 Hz / q 1, "low_shelf" 120 Hz, "high_shelf" 8000 Hz.
std::unique_ptr<Effect> build_lowpass(EffectSpec& spec, const EffectContext& context);
std::unique_ptr<Effect> build_highpass(EffectSpec& spec, const EffectContext& context);
std::unique_ptr<Effect> build_bandpass(EffectSpec& spec, const EffectContext& context);
std::unique_ptr<Effect> build_notch(EffectSpec& spec, const EffectContext& context);
std::unique_ptr<Effect> build_peak_eq(EffectSpec& spec, const EffectContext& context);
std::unique_ptr<Effect> build_low_shelf(EffectSpec& spec, const EffectContext& context);
std::unique_ptr<Effect> build_high_shelf(EffectSpec& spec, const EffectContext& context);

}  // namespace kemra
