// SPDX-License-Identifier: BSD-3-Clause
// tanf over arrays, lane-wise (see library_math.hpp), four angles at a time in single precision
// after a double-precision reduction.
//
// Origin: GNU libc's tanf is fdlibm's kernel __kernel_tanf (k_tanf.c) on an argument reduced as
// sinf reduces it below 120 (reduce_fast of Arm's math/sincosf.h, see library_math_lanes.hpp);
// its results are reproduced here. pio4, pio4lo and the 13 coefficients T[] are the kernel's:
// fdlibm's single-precision code, Copyright (C) 1993 Sun Microsystems, Inc. ("Permission to use,
// copy, modify, and distribute this software is freely granted, provided that this notice is
// preserved"; conversion to float by Ian Lance Taylor, Cygnus Support; the notice is in NOTICE),
// compared with the copy in NetBSD's libm: NetBSD/src lib/libm/src/k_tanf.c
// ("k_tanf.c,v 1.3 1994/09/22").
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dsp/library_math.hpp"
#include "dsp/library_math_lanes.hpp"

namespace kemra::dsp {
namespace {

using namespace library_math_detail;

// The library's tanf, as a plain function for the templates.
float library_tanf(float x) {
    return tanf(x);
}

// tanf: GNU libc's is the classic single-precision kernel on an argument reduced, from pi/4 up
// to 120, by n quarter turns in double precision (the sine's reduction, without a fused step)
// and split into a float and its remainder; an odd n asks the kernel for -1 / tan. Compiled for
// the baseline instruction set, every step is one rounded float operation, as here in lanes.
struct TangentConstants {
    std::uint32_t pio4 = 0x3f490fda;
    std::uint32_t pio4_lo = 0x33222168;
    // The kernel's two interleaved polynomial chains, highest coefficient first, and T[0].
    std::uint32_t odd_chain[6] = {0x37d95384, 0x3895c07a, 0x398137b9, 0x3abede48, 0x3c11371f, 0x3d5d0dd1};
    std::uint32_t even_chain[6] = {0xb79bae5f, 0x38a3f445, 0x3a1a26c8, 0x3b6b6916, 0x3cb327a4, 0x3e088889};
    std::uint32_t third = 0x3eaaaaab;
};
constexpr TangentConstants kTangent;

[[gnu::target("avx2,fma")]] inline __m128 bits_ps(std::uint32_t bits) {
    return _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(bits)));
}
[[gnu::target("avx2,fma")]] inline __m128 choose_ps(__m128i mask, __m128 if_set, __m128 if_clear) {
    return _mm_blendv_ps(if_clear, if_set, _mm_castsi128_ps(mask));
}
[[gnu::target("avx2,fma")]] inline __m128 masked_bits(__m128 v, std::uint32_t mask) {
    return _mm_and_ps(v, bits_ps(mask));
}

// Four tanf values; returns the lanes left to the library (tiny kernel arguments, |x| from 120
// up, infinities and NaN).
[[gnu::target("avx2,fma")]] inline int four_tangents(__m128 angles, float* out) {
    const __m128i bits = _mm_castps_si128(angles);
    const __m128i magnitude = _mm_and_si128(bits, _mm_set1_epi32(0x7fffffff));
    const __m128i reduced_lanes = _mm_cmpgt_epi32(magnitude, _mm_set1_epi32(0x3f490fda));
    __m128i special = _mm_cmpgt_epi32(magnitude, _mm_set1_epi32(0x42efffff));
    // The reduction, in double precision: y0 + y1 = x - n pi/2, and iy = 1 - 2 (n & 1).
    const auto [n, xr] = quarter_turns<false>(_mm256_cvtps_pd(angles));
    const __m128 head = _mm256_cvtpd_ps(xr);
    const __m128 tail = _mm256_cvtpd_ps(_mm256_sub_pd(xr, _mm256_cvtps_pd(head)));
    const __m128 x0 = choose_ps(reduced_lanes, head, angles);
    const __m128 y0 = choose_ps(reduced_lanes, tail, _mm_setzero_ps());
    const __m128i odd =
        _mm_and_si128(reduced_lanes, _mm_cmpeq_epi32(_mm_and_si128(n, _mm_set1_epi32(1)), _mm_set1_epi32(1)));
    // The kernel on (x0, y0, iy).
    const __m128i hx = _mm_castps_si128(x0);
    const __m128i ix = _mm_and_si128(hx, _mm_set1_epi32(0x7fffffff));
    special = _mm_or_si128(special, _mm_cmplt_epi32(ix, _mm_set1_epi32(0x39000000)));
    const __m128i big = _mm_cmpgt_epi32(ix, _mm_set1_epi32(0x3f2ca13f));
    // From 0.6744 up: tan(pi/4 - |x|) in the kernel's terms.
    const __m128 sign = masked_bits(x0, 0x80000000u);
    const __m128 folded = _mm_add_ps(_mm_sub_ps(bits_ps(kTangent.pio4_lo), _mm_xor_ps(y0, sign)),
                                     _mm_sub_ps(bits_ps(kTangent.pio4), _mm_xor_ps(x0, sign)));
    special = _mm_or_si128(
        special, _mm_and_si128(big, _mm_cmplt_epi32(_mm_castps_si128(masked_bits(folded, 0x7fffffffu)),
                                                    _mm_set1_epi32(0x39000000))));
    const __m128 x = choose_ps(big, folded, x0);
    const __m128 y = choose_ps(big, _mm_setzero_ps(), y0);
    const __m128 z = _mm_mul_ps(x, x);
    const __m128 s = _mm_mul_ps(x, z);
    const __m128 w = _mm_mul_ps(z, z);
    __m128 v = bits_ps(kTangent.odd_chain[0]);
    __m128 r = bits_ps(kTangent.even_chain[0]);
    for (int i = 1; i < 6; ++i) {
        v = _mm_add_ps(_mm_mul_ps(v, w), bits_ps(kTangent.odd_chain[i]));
        r = _mm_add_ps(_mm_mul_ps(r, w), bits_ps(kTangent.even_chain[i]));
    }
    __m128 sum = _mm_add_ps(_mm_mul_ps(v, z), r);
    sum = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(sum, s), y), z);
    const __m128 rr = _mm_add_ps(_mm_mul_ps(s, bits_ps(kTangent.third)), _mm_add_ps(y, sum));
    const __m128 wv = _mm_add_ps(x, rr);
    // Folded: (1 - 2 sign) (iy - 2 (x - (w^2 / (w + iy) - r))).
    const __m128 iy = choose_ps(odd, _mm_set1_ps(-1.0f), _mm_set1_ps(1.0f));
    const __m128 q = _mm_sub_ps(_mm_div_ps(_mm_mul_ps(wv, wv), _mm_add_ps(wv, iy)), rr);
    const __m128 d = _mm_sub_ps(x, q);
    const __m128 folded_result =
        _mm_mul_ps(_mm_or_ps(_mm_set1_ps(1.0f), sign), _mm_sub_ps(iy, _mm_add_ps(d, d)));
    // Not folded, odd n: -1 / w, with the correction for the rounding of w.
    const __m128 a = _mm_div_ps(_mm_set1_ps(-1.0f), wv);
    const __m128 zt = masked_bits(wv, 0xfffff000u);
    const __m128 t = masked_bits(a, 0xfffff000u);
    const __m128 vv = _mm_sub_ps(rr, _mm_sub_ps(zt, x));
    const __m128 cot = _mm_add_ps(
        t, _mm_mul_ps(_mm_add_ps(_mm_mul_ps(vv, t), _mm_add_ps(_mm_mul_ps(zt, t), _mm_set1_ps(1.0f))), a));
    __m128 result = choose_ps(odd, cot, wv);
    result = choose_ps(big, folded_result, result);
    _mm_storeu_ps(out, result);
    return _mm_movemask_ps(_mm_castsi128_ps(special));
}

[[gnu::target("avx2,fma")]] int tangent_group(const float* angles, float* out) {
    return four_tangents(_mm_loadu_ps(angles), out);
}

UnaryFn chosen_tanf() {
    static const UnaryFn fn = choose<UnaryFn>(
        in_groups<4, tangent_group, library_tanf>, library_loop<library_tanf>,
        [](UnaryFn candidate) { return reproduces<library_tanf>(candidate, check_angles()); });
    return fn;
}

}  // namespace

void library_tanf_many(const float* angles, float* out, std::uint64_t count) {
    chosen_tanf()(angles, out, count);
}

bool library_tanf_is_vectorised() {
    return chosen_tanf() != library_loop<library_tanf>;
}

}  // namespace kemra::dsp
