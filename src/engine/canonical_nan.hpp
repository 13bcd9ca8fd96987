// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <limits>

namespace kemra {

// The one NaN a chain writes: quiet, positive, no payload (0x7FC00000).
//
// Which NaN an IEEE operation returns when both operands are NaN (and whether an operation that
// creates one gives the processor's negative default) follows the order of the operands in the
// instruction, which the compiler may swap for a commutative operation and chooses anew for every
// copy of a loop: the lane-wise step for four channels and the one for a last group of three, a
// walk's main loop and its tail. So the sign and payload of a NaN would follow the split of the
// work, while whether a sample is NaN, and every finite sample, never does. Writing every NaN as
// this one value makes the bits independent of the split.
inline constexpr float kCanonicalNan = std::numeric_limits<float>::quiet_NaN();

// Replaces every NaN among `count` consecutive samples with kCanonicalNan; other values keep
// their bits.
inline void canonicalise_nans(float* samples, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
        const float v = samples[i];
        samples[i] = v != v ? kCanonicalNan : v;
    }
}

// The same over channels [first, end) of `frames` interleaved frames of `stride` channels.
inline void canonicalise_nans(float* data, std::uint64_t frames, std::uint64_t stride, std::uint64_t first,
                              std::uint64_t end) {
    if (first == 0 && end == stride) {
        canonicalise_nans(data, frames * stride);
        return;
    }
    for (std::uint64_t f = 0; f < frames; ++f) {
        float* frame = data + f * stride;
        for (std::uint64_t c = first; c < end; ++c) {
            const float v = frame[c];
            frame[c] = v != v ? kCanonicalNan : v;
        }
    }
}

}  // namespace kemra
