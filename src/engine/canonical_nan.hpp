// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// kCanonicalNan for a NaN, `value` itself otherwise. On the bits, as integers: a float compare
// would keep the compiler from turning the loops below into vector code.
inline bool is_nan_bits(float value) {
    // Without the sign bit, a NaN is above the bits of infinity.
    return (std::bit_cast<std::int32_t>(value) & 0x7FFFFFFF) > 0x7F800000;
}

inline float canonical(float value) {
    return is_nan_bits(value) ? kCanonicalNan : value;
}

#if defined(__SSE2__)
// `seen` with the lanes where a or b holds a NaN set: a kernel notes its NaNs as it stores its
// results and calls canonicalise_nans afterwards only when it saw one (rarely), which costs far
// less than rewriting every vector.
inline __m128 note_nans(__m128 seen, __m128 a, __m128 b) {
    return _mm_or_ps(seen, _mm_cmpunord_ps(a, b));
}

inline bool saw_nan(__m128 seen) {
    return _mm_movemask_ps(seen) != 0;
}
#endif

// Replaces every NaN among `count` consecutive samples with kCanonicalNan; other values keep
// their bits. A read-only look first: most buffers hold no NaN, and then nothing is written.
inline void canonicalise_nans(float* samples, std::uint64_t count) {
    std::uint64_t i = 0;
#if defined(__SSE2__)
    // Thirty-two at a time: an unordered compare is true where either operand is a NaN, and the
    // masks are ORed, so the look costs well under one instruction a sample.
    __m128 nan = _mm_setzero_ps();
    for (; i + 32 <= count; i += 32) {
        const float* p = samples + i;
        const __m128 ab = _mm_cmpunord_ps(_mm_loadu_ps(p), _mm_loadu_ps(p + 4));
        const __m128 cd = _mm_cmpunord_ps(_mm_loadu_ps(p + 8), _mm_loadu_ps(p + 12));
        const __m128 ef = _mm_cmpunord_ps(_mm_loadu_ps(p + 16), _mm_loadu_ps(p + 20));
        const __m128 gh = _mm_cmpunord_ps(_mm_loadu_ps(p + 24), _mm_loadu_ps(p + 28));
        nan = _mm_or_ps(nan, _mm_or_ps(_mm_or_ps(ab, cd), _mm_or_ps(ef, gh)));
    }
    bool any_nan = _mm_movemask_ps(nan) != 0;
#else
    bool any_nan = false;
#endif
    // 0x7F800000 less the bits without the sign is negative for a NaN only; OR keeps that sign.
    std::int32_t rest = 0;
    for (; i < count; ++i) {
        rest |= 0x7F800000 - (std::bit_cast<std::int32_t>(samples[i]) & 0x7FFFFFFF);
    }
    if (!any_nan && rest >= 0) {
        return;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        samples[i] = canonical(samples[i]);
    }
}

#if defined(__SSE2__)
// A sample step's vector loop: `op` over eight samples at a time (two vectors), from `source` to
// `target` (the same array, or not), the NaNs noted as the results are stored and rewritten
// afterwards only when one was seen. Returns how many samples it did, a multiple of eight; the
// caller's scalar loop does the rest.
template <typename Op>
std::uint64_t step_vectors(const float* source, float* target, std::uint64_t count, Op op) {
    std::uint64_t k = 0;
    __m128 seen = _mm_setzero_ps();
    for (; k + 8 <= count; k += 8) {
        const __m128 a = op(_mm_loadu_ps(source + k));
        const __m128 b = op(_mm_loadu_ps(source + k + 4));
        seen = note_nans(seen, a, b);
        _mm_storeu_ps(target + k, a);
        _mm_storeu_ps(target + k + 4, b);
    }
    if (saw_nan(seen)) {
        canonicalise_nans(target, k);
    }
    return k;
}
#endif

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
            frame[c] = canonical(frame[c]);
        }
    }
}

}  // namespace kemra
