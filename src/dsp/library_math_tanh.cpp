// SPDX-License-Identifier: BSD-3-Clause
// tanhf over arrays, lane-wise (see library_math.hpp), with the expm1f it is built on, eight
// values at a time in single precision.
//
// Origin: GNU libc's tanhf and expm1f are fdlibm's s_tanhf.c and s_expm1f.c, whose results are
// reproduced here: the thresholds, ln2_hi, ln2_lo, invln2 and Q1 to Q5 are theirs. fdlibm's
// single-precision code, Copyright (C) 1993 Sun Microsystems, Inc. ("Permission to use, copy,
// modify, and distribute this software is freely granted, provided that this notice is
// preserved"; conversion to float by Ian Lance Taylor, Cygnus Support; the notice is in NOTICE),
// compared with the copy in NetBSD's libm: NetBSD/src lib/libm/src/s_tanhf.c
// ("s_tanhf.c,v 1.1 1994/08/10") and lib/libm/src/s_expm1f.c ("s_expm1f.c,v 1.9 1999/07/02").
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

// The library's tanhf, as a plain function for the templates.
float library_tanhf(float x) {
    return tanhf(x);
}

// tanhf and the expm1f under it: GNU libc's are the classic single-precision code, compiled for
// the baseline instruction set, so every step is one rounded float operation (no fused ones) and
// eight lanes at a time give the same bits. tanh(x) for |x| from 2^-55 to 22 is, with
// t = expm1(2|x|) from 1 up and t = expm1(-2|x|) below, 1 - 2 / (t + 2) or -t / (t + 2), signed
// like x; from 22 up, 1 - 1e-30 (which is 1). expm1(v) reduces v by k ln 2 (split in a high and
// a low part, with the rounding error c of the reduction), evaluates a rational approximation,
// and rebuilds the result in a way that depends on k.
struct Expm1Constants {
    float ln2_hi = 6.9313812256e-01f;   // 0x3f317180
    float ln2_lo = 9.0580006145e-06f;   // 0x3717f7d1
    float inv_ln2 = 1.4426950216e+00f;  // 0x3fb8aa3b
    float q1 = -3.3333335072e-02f;
    float q2 = 1.5873016091e-03f;
    float q3 = -7.9365076090e-05f;
    float q4 = 4.0082177293e-06f;
    float q5 = -2.0109921195e-07f;
};
constexpr Expm1Constants kExpm1;

[[gnu::target("avx2,fma")]] inline __m256 ps(float v) {
    return _mm256_set1_ps(v);
}
[[gnu::target("avx2,fma")]] inline __m256 select(__m256i mask, __m256 if_set, __m256 if_clear) {
    return _mm256_blendv_ps(if_clear, if_set, _mm256_castsi256_ps(mask));
}

// Lanes of `magnitude` above `limit` (both bit patterns of non-negative floats).
[[gnu::target("avx2,fma")]] inline __m256i above(__m256i magnitude, std::int32_t limit) {
    return _mm256_cmpgt_epi32(magnitude, _mm256_set1_epi32(limit));
}
// y times 2^k by adding k to its exponent field, as the library does.
[[gnu::target("avx2,fma")]] inline __m256 scaled(__m256 y, __m256i exponent) {
    return _mm256_castsi256_ps(_mm256_add_epi32(_mm256_castps_si256(y), exponent));
}

// expm1f of eight arguments, each either from 2 to 44 or from -2 to 0 (what tanhf passes).
[[gnu::target("avx2,fma")]] inline __m256 eight_expm1(__m256 v) {
    const __m256i bits = _mm256_castps_si256(v);
    const __m256i magnitude = _mm256_and_si256(bits, _mm256_set1_epi32(0x7fffffff));
    const __m256i negative = _mm256_srai_epi32(bits, 31);
    const __m256i reduced_at_all = above(magnitude, 0x3eb17218);  // |v| > ln2 / 2
    const __m256i beyond_one_and_a_half = above(magnitude, 0x3f851591);
    const __m256i tiny = _mm256_andnot_si256(above(magnitude, 0x32ffffff), _mm256_set1_epi32(-1));
    // k: +-1 between ln2 / 2 and 1.5 ln2, else trunc(v / ln2 +- 0.5); 0 below ln2 / 2.
    const __m256 rounded =
        _mm256_add_ps(select(negative, ps(-0.5f), ps(0.5f)), _mm256_mul_ps(ps(kExpm1.inv_ln2), v));
    __m256i k = _mm256_cvttps_epi32(rounded);
    const __m256i unit = _mm256_blendv_epi8(_mm256_set1_epi32(1), _mm256_set1_epi32(-1), negative);
    k = _mm256_blendv_epi8(unit, k, beyond_one_and_a_half);
    k = _mm256_and_si256(k, reduced_at_all);
    const __m256 kf = _mm256_cvtepi32_ps(k);
    const __m256 general_hi = _mm256_sub_ps(v, _mm256_mul_ps(kf, ps(kExpm1.ln2_hi)));
    const __m256 general_lo = _mm256_mul_ps(kf, ps(kExpm1.ln2_lo));
    const __m256 unit_hi = _mm256_add_ps(v, select(negative, ps(kExpm1.ln2_hi), ps(-kExpm1.ln2_hi)));
    const __m256 unit_lo = select(negative, ps(-kExpm1.ln2_lo), ps(kExpm1.ln2_lo));
    const __m256 hi = select(beyond_one_and_a_half, general_hi, unit_hi);
    const __m256 lo = select(beyond_one_and_a_half, general_lo, unit_lo);
    const __m256 reduced = _mm256_sub_ps(hi, lo);
    const __m256 c = _mm256_sub_ps(_mm256_sub_ps(hi, reduced), lo);
    const __m256 x = select(reduced_at_all, reduced, v);
    // The rational approximation on the reduced argument.
    const __m256 hfx = _mm256_mul_ps(x, ps(0.5f));
    const __m256 hxs = _mm256_mul_ps(x, hfx);
    __m256 r1 = _mm256_add_ps(_mm256_mul_ps(ps(kExpm1.q5), hxs), ps(kExpm1.q4));
    r1 = _mm256_add_ps(_mm256_mul_ps(r1, hxs), ps(kExpm1.q3));
    r1 = _mm256_add_ps(_mm256_mul_ps(r1, hxs), ps(kExpm1.q2));
    r1 = _mm256_add_ps(_mm256_mul_ps(r1, hxs), ps(kExpm1.q1));
    r1 = _mm256_add_ps(_mm256_mul_ps(r1, hxs), ps(1.0f));
    const __m256 t = _mm256_sub_ps(ps(3.0f), _mm256_mul_ps(hfx, r1));
    const __m256 e =
        _mm256_mul_ps(_mm256_div_ps(_mm256_sub_ps(r1, t), _mm256_sub_ps(ps(6.0f), _mm256_mul_ps(t, x))), hxs);
    // k = 0.
    const __m256 at_zero = _mm256_sub_ps(x, _mm256_sub_ps(_mm256_mul_ps(e, x), hxs));
    // Otherwise the correction for c first.
    const __m256 ec = _mm256_sub_ps(_mm256_sub_ps(_mm256_mul_ps(_mm256_sub_ps(e, c), x), c), hxs);
    const __m256 at_minus_one = _mm256_sub_ps(_mm256_mul_ps(_mm256_sub_ps(x, ec), ps(0.5f)), ps(0.5f));
    const __m256 twice = _mm256_sub_ps(x, ec);
    const __m256 at_one = select(_mm256_castps_si256(_mm256_cmp_ps(x, ps(-0.25f), _CMP_LT_OQ)),
                                 _mm256_mul_ps(ps(-2.0f), _mm256_sub_ps(ec, _mm256_add_ps(ps(0.5f), x))),
                                 _mm256_add_ps(_mm256_add_ps(twice, twice), ps(1.0f)));
    const __m256i exponent = _mm256_slli_epi32(k, 23);
    // k <= -2 or k > 56: 2^k (1 - (e - x)) - 1.
    const __m256 far =
        _mm256_sub_ps(scaled(_mm256_sub_ps(ps(1.0f), _mm256_sub_ps(ec, x)), exponent), ps(1.0f));
    // 2 <= k <= 22: 2^k ((1 - 2^-k) - (e - x)).
    const __m256 one_less = _mm256_castsi256_ps(
        _mm256_sub_epi32(_mm256_set1_epi32(0x3f800000), _mm256_srlv_epi32(_mm256_set1_epi32(0x1000000), k)));
    const __m256 near = scaled(_mm256_sub_ps(one_less, _mm256_sub_ps(ec, x)), exponent);
    // 23 <= k <= 56: 2^k ((x - (e + 2^-k)) + 1).
    const __m256 tiny_power =
        _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_sub_epi32(_mm256_set1_epi32(0x7f), k), 23));
    const __m256 mid =
        scaled(_mm256_add_ps(_mm256_sub_ps(x, _mm256_add_ps(ec, tiny_power)), ps(1.0f)), exponent);
    const __m256i is_far = _mm256_or_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(-1), k),
                                           _mm256_cmpgt_epi32(k, _mm256_set1_epi32(56)));
    const __m256i is_mid = _mm256_cmpgt_epi32(k, _mm256_set1_epi32(22));
    __m256 result = select(is_mid, mid, near);
    result = select(is_far, far, result);
    result = select(_mm256_cmpeq_epi32(k, _mm256_set1_epi32(1)), at_one, result);
    result = select(_mm256_cmpeq_epi32(k, _mm256_set1_epi32(-1)), at_minus_one, result);
    result = select(_mm256_cmpeq_epi32(k, _mm256_setzero_si256()), at_zero, result);
    return select(tiny, v, result);
}

// Eight tanhf values; returns the lanes (bit i for lane i) left to the library: zero and tiny
// arguments, infinities and NaN.
[[gnu::target("avx2,fma")]] inline int eight_tanh(__m256 x, float* out) {
    const __m256i bits = _mm256_castps_si256(x);
    const __m256i magnitude_bits = _mm256_and_si256(bits, _mm256_set1_epi32(0x7fffffff));
    const __m256 magnitude = _mm256_castsi256_ps(magnitude_bits);
    const __m256i special =
        _mm256_or_si256(_mm256_cmpgt_epi32(magnitude_bits, _mm256_set1_epi32(0x7f7fffff)),
                        _mm256_cmpgt_epi32(_mm256_set1_epi32(0x24000000), magnitude_bits));
    const __m256i from_one = _mm256_cmpgt_epi32(magnitude_bits, _mm256_set1_epi32(0x3f7fffff));
    const __m256i from_22 = _mm256_cmpgt_epi32(magnitude_bits, _mm256_set1_epi32(0x41afffff));
    const __m256 v =
        select(from_one, _mm256_add_ps(magnitude, magnitude), _mm256_mul_ps(magnitude, ps(-2.0f)));
    const __m256 t = eight_expm1(v);
    const __m256 sum = _mm256_add_ps(t, ps(2.0f));
    const __m256 large = _mm256_sub_ps(ps(1.0f), _mm256_div_ps(ps(2.0f), sum));
    const __m256 small = _mm256_div_ps(_mm256_xor_ps(t, ps(-0.0f)), sum);
    __m256 z = select(from_one, large, small);
    z = select(from_22, _mm256_sub_ps(ps(1.0f), ps(1.0000000031710769e-30f)), z);
    z = _mm256_xor_ps(z, _mm256_and_ps(x, ps(-0.0f)));
    _mm256_storeu_ps(out, z);
    return _mm256_movemask_ps(_mm256_castsi256_ps(special));
}

[[gnu::target("avx2,fma")]] int tanh_group(const float* values, float* out) {
    return eight_tanh(_mm256_loadu_ps(values), out);
}

UnaryFn chosen_tanhf() {
    // Arguments of both signs across every path: dense up to 44 (the reduction's cases), near the
    // path limits, and at any magnitude.
    static const UnaryFn fn = choose<UnaryFn>(
        in_groups<8, tanh_group, library_tanhf>, library_loop<library_tanhf>, [](UnaryFn candidate) {
            return reproduces<library_tanhf>(candidate, check_arguments(24576, {{0x00000000u, 0x7f800000u},
                                                                                {0x80000000u, 0x7f800000u},
                                                                                {0x3c000000u, 0x06400000u},
                                                                                {0xbc000000u, 0x06400000u},
                                                                                {0x3f7f0000u, 0x20000u},
                                                                                {0x41a00000u, 0x200000u}}));
        });
    return fn;
}

}  // namespace

void library_tanhf_many(const float* values, float* out, std::uint64_t count) {
    chosen_tanhf()(values, out, count);
}

bool library_tanhf_is_vectorised() {
    return chosen_tanhf() != library_loop<library_tanhf>;
}

}  // namespace kemra::dsp
