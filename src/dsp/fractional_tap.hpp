#pragma once

#include <cmath>
#include <cstdint>

namespace kemra::dsp {

// Linear interpolation in a ring buffer of `length` samples at `delay` samples behind
// `write_index`. For an integral delay the value is exactly line[write_index - delay]; otherwise
// the taps floor(delay) and ceil(delay) samples back are weighted 1 - frac and frac.
//
// Both taps are reduced modulo `length`, so any finite delay reads inside the line; callers keep
// the delay finite and at least 1 (a delay of 1 puts weight 0 on the slot about to be written).
// Positions are formed in float: above 2^24 samples the write index is rounded, as for every
// other position in the single-precision arithmetic of these effects.
inline float read_fractional_tap(const float* line, std::uint64_t length, std::uint64_t write_index,
                                 float delay) {
    const float p = static_cast<float>(write_index) - delay;
    const float floor_p = floorf(p);
    const float frac = p - floor_p;
    const auto n = static_cast<std::int64_t>(length);
    std::int64_t i0 = static_cast<std::int64_t>(floor_p) % n;
    if (i0 < 0) {
        i0 += n;
    }
    const std::int64_t i1 = i0 + 1 == n ? 0 : i0 + 1;
    return (1.0f - frac) * line[i0] + frac * line[i1];
}

}  // namespace kemra::dsp
