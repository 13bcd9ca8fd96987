// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cmath>
#include <cstdint>

#include "memory/allocation.hpp"

// Ring buffers for the delay and modulated-delay effects.
namespace kemra::dsp {

// Length of a delay line from a whole-number sample count held in a float, plus `headroom`
// samples, and at least `minimum`. NaN and negative counts count as 0. A count no integer holds
// (+inf included) is refused as `request` rather than converted out of range.
std::uint64_t line_length(float whole_samples, std::uint64_t headroom, std::uint64_t minimum,
                          const StateRequest& request);

// One zero-filled ring of `length` samples per channel, in one allocation checked against the
// memory available first (as `request`, which names the setting in the refusal), so that an
// absurd length fails as MemoryError while the chain is built instead of killing the process. Write positions
// belong to the user: the delay keeps one per channel, the effects with a shared oscillator one for all.
// Where linear interpolation reads a ring: the two slots and the weight of the second.
struct NearTap {
    std::int32_t i0;
    std::int32_t i1;
    float frac;
};

// The taps at `delay` samples behind `write_index` in a ring of `length` samples, for a delay
// below length - 2 in a line of at most 2^24 samples: the taps and weight of
// DelayLines::read_fractional, without its library floor and 64-bit division. Then every integer
// involved is a float, and p = write_index - delay, rounded, lies in [2 - length, write_index - 1]
// (rounding cannot cross a float), so its floor is at least -length and one wrap suffices. The
// floor is exact in integers: truncation, then one down where that went up.
inline NearTap near_tap(std::int32_t length, std::uint64_t write_index, float delay) {
    const float p = static_cast<float>(static_cast<std::int32_t>(write_index)) - delay;
    const auto truncated = static_cast<std::int32_t>(p);
    const std::int32_t whole = truncated - (static_cast<float>(truncated) > p ? 1 : 0);
    const float frac = p - static_cast<float>(whole);
    const std::int32_t i0 = whole < 0 ? whole + length : whole;
    const std::int32_t i1 = i0 + 1 == length ? 0 : i0 + 1;
    return {i0, i1, frac};
}

// The interpolated value at a tap: the same value as DelayLines::read_fractional.
inline float read_tap(const float* ring, const NearTap& tap) {
    return (1.0f - tap.frac) * ring[tap.i0] + tap.frac * ring[tap.i1];
}

inline float read_tap_near(const float* ring, std::int32_t length, std::uint64_t write_index, float delay) {
    return read_tap(ring, near_tap(length, write_index, delay));
}

// The longest line near_tap serves.
constexpr std::uint64_t kNearTapLimit = std::uint64_t{1} << 24;

class DelayLines {
public:
    DelayLines(std::int32_t channels, std::uint64_t length, const StateRequest& request);

    std::uint64_t length() const { return length_; }
    // Every ring back to silence, in the same storage.
    void clear() noexcept { samples_.zero(); }
    float* line(std::int32_t channel) {
        return samples_.data() + static_cast<std::uint64_t>(channel) * length_;
    }

    // The write position after `index`, wrapping at the end of the ring.
    std::uint64_t next(std::uint64_t index) const { return index + 1 == length_ ? 0 : index + 1; }

    // Linear interpolation in channel `channel`'s ring at `delay` samples behind `write_index`.
    // For an integral delay the value is exactly line[write_index - delay]; otherwise the taps
    // floor(delay) and ceil(delay) samples back are weighted 1 - frac and frac.
    //
    // Both taps are reduced modulo the length, so any finite delay reads inside the line; callers
    // keep the delay finite and at least 1 (a delay of 1 puts weight 0 on the slot about to be
    // written). Positions are formed in float: above 2^24 samples the write index is rounded, as
    // for every other position in the single-precision arithmetic of these effects.
    float read_fractional(std::int32_t channel, std::uint64_t write_index, float delay) {
        const float* ring = line(channel);
        const float p = static_cast<float>(write_index) - delay;
        const float floor_p = floorf(p);
        const float frac = p - floor_p;
        const auto n = static_cast<std::int64_t>(length_);
        std::int64_t i0 = static_cast<std::int64_t>(floor_p) % n;
        if (i0 < 0) {
            i0 += n;
        }
        const std::int64_t i1 = i0 + 1 == n ? 0 : i0 + 1;
        return (1.0f - frac) * ring[i0] + frac * ring[i1];
    }

private:
    std::uint64_t length_;
    ZeroedArray<float> samples_;  // channel c's ring at [c * length, (c + 1) * length)
};

}  // namespace kemra::dsp
