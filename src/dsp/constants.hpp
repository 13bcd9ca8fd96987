// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// Single-precision constants shared by the effects. Each is the float that the written decimal
// rounds to; results were fixed with these exact values.
namespace kemra::dsp {

inline constexpr float kPi = 3.1415927f;
inline constexpr float kTwoPi = 6.2831855f;
inline constexpr float kHalfPi = 1.5707964f;
inline constexpr float kQuarterPi = 0.7853982f;

// Q of a second-order Butterworth section, as the filters and the de-esser's detector use it.
// The decimal 0.7071068 rounds one ulp above the float nearest 1 / sqrt(2).
inline constexpr float kButterworthQ = 0.7071068f;

// Q of the rotary speaker's crossover: the float nearest 1 / sqrt(2), one ulp below
// kButterworthQ. The two were set independently and each type's output is fixed with its own
// value, so they must not be merged: doing so changes every rotary speaker output slightly.
inline constexpr float kCrossoverQ = 0.70710677f;

}  // namespace kemra::dsp
