// SPDX-License-Identifier: BSD-3-Clause
// What the lane-wise reproductions of the C library's single-precision functions share: the
// fused or unfused multiply-add, whole lane groups, the start-up check's arguments, the choice
// between the lane-wise path and the library, and the quarter-turn reduction that sinf, sincosf
// and tanf all use below 120. One file per function (library_math_pow.cpp, _sin.cpp, _tan.cpp,
// _tanh.cpp) holds its tables and operations; library_math.cpp holds the parts chosen once per
// process. Only those files include this header.
//
// Origin of the reduction's two constants (2^24 * 2 / pi and pi / 2, the `hpi_inv` and `hpi` of
// __sincosf_table in math/sincosf_data.c, applied as reduce_fast in math/sincosf.h):
//   ARM-software/optimized-routines, release v21.02 (commit 6798b507248ad22a289d40668848fc49b2ca5c29,
//   the last release under the MIT License alone; later ones offer MIT OR Apache-2.0 WITH
//   LLVM-exception and carry the same numbers), Copyright (c) 2017-2019 Arm Limited, MIT License
//   (its notice is in NOTICE).
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "dsp/library_math.hpp"

namespace kemra::dsp::library_math_detail {

// The library's variants differ only in whether a * b + c is rounded once (fused, on processors
// with FMA) or twice; `Fused` picks which one is reproduced.
template <bool Fused>
[[gnu::target("avx2,fma")]] inline __m256d mul_add(__m256d a, __m256d b, __m256d c) {
    if constexpr (Fused) {
        return _mm256_fmadd_pd(a, b, c);
    } else {
        return _mm256_add_pd(_mm256_mul_pd(a, b), c);
    }
}

// Whole groups of kWidth arguments are loaded, computed and stored straight from the caller's
// arrays; only a batch's last, short group (n < kWidth arguments at `values`) is copied here and
// filled up with copies of its first argument, whose results are dropped. Every lane is computed
// on its own, so every argument takes the lane-wise path or the library's by its value alone,
// never by where it falls in a batch, and a stream's results do not depend on how it is cut into
// calls. (Padding every group through a copy instead cost twice the time of the whole function:
// the copy's narrow stores cannot be forwarded to the wide load that follows them.)
template <std::size_t kWidth>
inline void load_group(const float* values, std::uint64_t n, float (&group)[kWidth]) {
    std::memcpy(group, values, static_cast<std::size_t>(n) * sizeof(float));
    for (std::size_t lane = static_cast<std::size_t>(n); lane < kWidth; ++lane) {
        group[lane] = group[0];
    }
}

// Arguments for the checks below: `count` floats drawn from `ranges` in turn, each range a first
// bit pattern and a span of patterns, by a fixed linear congruential sequence.
struct BitRange {
    std::uint32_t first;
    std::uint32_t span;
};
std::vector<float> check_arguments(std::size_t count, const std::vector<BitRange>& ranges);

inline bool same_bits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Unary library functions over arrays. `Group` computes kWidth results from kWidth arguments
// and returns the lanes (bit i for lane i) whose results are the library's to give; the
// arguments are copied first, since `out` may be `values`.
using UnaryFn = void (*)(const float*, float*, std::uint64_t);

template <float (*Library)(float)>
void library_loop(const float* values, float* out, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
        out[i] = Library(values[i]);
    }
}

// The last, short group of a batch (n < kWidth arguments), padded to a whole one. Kept out of
// line: inlined, it costs the loop over whole groups registers and time.
template <std::size_t kWidth, int (*Group)(const float*, float*), float (*Library)(float)>
[[gnu::target("avx2,fma"), gnu::noinline]] void short_group(const float* values, float* out,
                                                            std::uint64_t n) {
    float arguments[kWidth];
    load_group(values, n, arguments);
    float results[kWidth];
    const int special = Group(arguments, results);
    for (std::uint64_t lane = 0; lane < n; ++lane) {
        out[lane] = (special >> lane) & 1 ? Library(arguments[lane]) : results[lane];
    }
}

template <std::size_t kWidth, int (*Group)(const float*, float*), float (*Library)(float)>
[[gnu::target("avx2,fma")]] void in_groups(const float* values, float* out, std::uint64_t count) {
    constexpr std::uint64_t width = kWidth;
    std::uint64_t i = 0;
    for (; i + width <= count; i += width) {
        float arguments[kWidth];
        std::memcpy(arguments, values + i, sizeof arguments);
        const int special = Group(arguments, out + i);
        for (std::size_t lane = 0; special != 0 && lane < kWidth; ++lane) {
            if ((special >> lane) & 1) {
                out[i + lane] = Library(arguments[lane]);
            }
        }
    }
    if (i < count) {
        short_group<kWidth, Group, Library>(values + i, out + i, count - i);
    }
}

// Whether `candidate` gives the library's bits for every one of `arguments`.
template <float (*Library)(float)>
bool reproduces(UnaryFn candidate, const std::vector<float>& arguments) {
    std::vector<float> mine(arguments.size());
    candidate(arguments.data(), mine.data(), arguments.size());
    for (std::size_t n = 0; n < arguments.size(); ++n) {
        if (!same_bits(mine[n], Library(arguments[n]))) {
            return false;
        }
    }
    return true;
}

// Angles of both signs for the checks: densely up to a few turns (where the sweeps and pan laws
// run), across the reduced range up to 120, and at any magnitude; and every angle where the
// library's two variants of sincosf differ.
std::vector<float> check_angles();

// Whether this processor runs the lane-wise code (AVX2 and FMA instructions), whatever the C
// library makes of it.
bool processor_runs_lane_wise();

// The lane-wise `candidate` where there is one, this processor runs it and it reproduces the
// library here; otherwise the library itself.
template <class Fn, class Check>
Fn choose(Fn candidate, Fn library, Check reproduces) {
    return candidate != nullptr && processor_runs_lane_wise() && reproduces(candidate) ? candidate : library;
}

// The reproduction of the variant the library uses here; none where that is unknown.
template <class Fn>
Fn of_library_variant(Fn fused, Fn unfused) {
    switch (library_variant()) {
        case LibraryVariant::kFused: return fused;
        case LibraryVariant::kUnfused: return unfused;
        case LibraryVariant::kUnknown: break;
    }
    return nullptr;
}

// The reduction's constants: 2^24 * 2 / pi and pi / 2.
inline constexpr double kHalfPiInverse = 0x1.45f306dc9c883p+23;
inline constexpr double kHalfPi = 0x1.921fb54442d18p+0;

// x less n quarter turns, in double precision, n from the product with 2^24 * 2 / pi truncated
// and rounded by hand (the library's reduction below 120 for both the sine and the tangent;
// `Fused` says whether n pi/2 is taken off in one rounding).
struct QuarterTurns {
    __m128i n;
    __m256d reduced;
};
template <bool Fused>
[[gnu::target("avx2,fma")]] inline QuarterTurns quarter_turns(__m256d x) {
    const __m128i n =
        _mm_srai_epi32(_mm_add_epi32(_mm256_cvttpd_epi32(_mm256_mul_pd(x, _mm256_set1_pd(kHalfPiInverse))),
                                     _mm_set1_epi32(0x800000)),
                       24);
    const __m256d nd = _mm256_cvtepi32_pd(n);
    if constexpr (Fused) {
        return {n, _mm256_fnmadd_pd(nd, _mm256_set1_pd(kHalfPi), x)};
    } else {
        return {n, _mm256_sub_pd(x, _mm256_mul_pd(nd, _mm256_set1_pd(kHalfPi)))};
    }
}

}  // namespace kemra::dsp::library_math_detail
