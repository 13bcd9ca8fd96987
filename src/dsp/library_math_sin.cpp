// SPDX-License-Identifier: BSD-3-Clause
// sinf and sincosf over arrays, lane-wise (see library_math.hpp): the reduction to a quarter turn
// (below 120 in double precision, from 120 up in 64-bit fixed point against bits of 4 / pi), then
// the sine or cosine polynomial by the quadrant, four angles at a time. sincosf evaluates both
// polynomials on the one reduction.
//
// Origin: the single-precision sinf, cosf and sincosf Arm wrote for its optimized-routines
// project, which GNU libc carries since release 2.28 and whose results are reproduced here. The
// polynomials and the bits of 4 / pi are __sincosf_table[0] and __inv_pio4 (math/sincosf_data.c),
// pi / 2^63 and the steps (reduce_fast, reduce_large, sinf_poly, sincosf_poly) are
// math/sincosf.h, all in
//   ARM-software/optimized-routines, release v21.02 (commit 6798b507248ad22a289d40668848fc49b2ca5c29,
//   the last release under the MIT License alone; later ones offer MIT OR Apache-2.0 WITH
//   LLVM-exception and carry the same numbers), Copyright (c) 2017-2019 Arm Limited, MIT License
//   (its notice is in NOTICE).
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

// sinf: for |x| below pi/4, a polynomial in x; up to 120, x less n quarter turns (n from a
// product with 2^24 * 2 / pi, truncated and rounded by hand), then the sine or the cosine
// polynomial by n's parity, signs by n's quadrant. The library's second table negates the cosine
// coefficients exactly, so its results are the first table's negated. From 120 up the reduction
// is in 64-bit fixed point against bits of 4 / pi.
struct SineCoefficients {
    double pi63;
    double c0, c1, c2, c3, c4;
    double s1, s2, s3;
};
constexpr SineCoefficients kSine = {
    0x1.921fb54442d18p-62, 0x1.0000000000000p+0,   -0x1.ffffffd0c621cp-2,
    0x1.55553e1068f19p-5,  -0x1.6c087e89a359dp-10, 0x1.99343027bf8c3p-16,
    -0x1.555545995a603p-3, 0x1.1107605230bc4p-7,   -0x1.994eb3774cf24p-13,
};
// 4 / pi in bits, as the large reduction indexes it.
alignas(64) constexpr std::uint32_t kInversePiOver4[24] = {
    0xa2,       0xa2f9,     0xa2f983,   0xa2f9836e, 0xf9836e4e, 0x836e4e44, 0x6e4e4415, 0x4e441529,
    0x441529fc, 0x1529fc27, 0x29fc2757, 0xfc2757d1, 0x2757d1f5, 0x57d1f534, 0xd1f534dd, 0xf534ddc0,
    0x34ddc0db, 0xddc0db62, 0xc0db6295, 0xdb629599, 0x6295993c, 0x95993c43, 0x993c4390, 0x3c439041,
};

// The 32-bit lanes of `v` zero-extended to 64 bits.
[[gnu::target("avx2,fma")]] inline __m256i widen_unsigned(__m128i v) {
    return _mm256_cvtepu32_epi64(v);
}
// A 32-bit lane mask as a mask of the 64-bit lanes, for double blends.
[[gnu::target("avx2,fma")]] inline __m256d lane_mask(__m128i mask) {
    return _mm256_castsi256_pd(_mm256_cvtepi32_epi64(mask));
}
// The low 32 bits of each 64-bit lane.
[[gnu::target("avx2,fma")]] inline __m128i narrow(__m256i v) {
    const __m256i picked = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
    return _mm256_castsi256_si128(picked);
}

// |x| from 120 up: x = m 2^e, and m times the bits of 4 / pi that matter at e, in 64-bit fixed
// point; n is its top two bits rounded, the rest (signed) the reduced angle in units of pi / 2^63.
struct LargeReduction {
    __m256d reduced;
    __m128i n;
};
[[gnu::target("avx2,fma")]] inline LargeReduction reduce_large(__m128i bits) {
    const __m128i index = _mm_and_si128(_mm_srli_epi32(bits, 26), _mm_set1_epi32(15));
    const auto* table = reinterpret_cast<const int*>(kInversePiOver4);
    __m128i a0;
    __m128i a4;
    __m128i a8;
    // Neighbouring angles (a sweep's) mostly share the index: three loads instead of gathers.
    const int first = _mm_cvtsi128_si32(index);
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(index, _mm_set1_epi32(first))) == 0xffff) {
        a0 = _mm_set1_epi32(table[first]);
        a4 = _mm_set1_epi32(table[first + 4]);
        a8 = _mm_set1_epi32(table[first + 8]);
    } else {
        a0 = _mm_i32gather_epi32(table, index, 4);
        a4 = _mm_i32gather_epi32(table + 4, index, 4);
        a8 = _mm_i32gather_epi32(table + 8, index, 4);
    }
    const __m128i shift = _mm_and_si128(_mm_srli_epi32(bits, 23), _mm_set1_epi32(7));
    const __m128i m = _mm_sllv_epi32(
        _mm_or_si128(_mm_and_si128(bits, _mm_set1_epi32(0x7fffff)), _mm_set1_epi32(0x800000)), shift);
    const __m256i wide_m = widen_unsigned(m);
    const __m256i res1 = _mm256_mul_epu32(wide_m, widen_unsigned(a4));
    const __m256i res2 = _mm256_mul_epu32(wide_m, widen_unsigned(a8));
    __m256i res0 = _mm256_or_si256(_mm256_srli_epi64(res2, 32),
                                   _mm256_slli_epi64(widen_unsigned(_mm_mullo_epi32(m, a0)), 32));
    res0 = _mm256_add_epi64(res0, res1);
    const __m256i n = _mm256_srli_epi64(_mm256_add_epi64(res0, _mm256_set1_epi64x(1LL << 61)), 62);
    res0 = _mm256_sub_epi64(res0, _mm256_slli_epi64(n, 62));
    // The signed 64-bit value to double, rounded once: its high half (signed) times 2^32 and its
    // low half (unsigned) are exact, and their sum is the one rounding.
    const __m256i halves = _mm256_permutevar8x32_epi32(res0, _mm256_setr_epi32(1, 3, 5, 7, 0, 2, 4, 6));
    const __m256d high =
        _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(halves)), _mm256_set1_pd(0x1p32));
    const __m128i low_bits = _mm256_extracti128_si256(halves, 1);
    const __m256d low = _mm256_add_pd(
        _mm256_cvtepi32_pd(_mm_xor_si128(low_bits, _mm_set1_epi32(static_cast<int>(0x80000000u)))),
        _mm256_set1_pd(0x1p31));
    const __m256d value = _mm256_add_pd(high, low);
    return {_mm256_mul_pd(value, _mm256_set1_pd(kSine.pi63)), narrow(n)};
}

// The reduction of four angles: the reduced angle, n (whose parity picks the polynomial) and the
// quadrant (which picks the signs; the large reduction's includes the sign of x). Lanes outside
// 2^-12 <= |x| < inf are flagged in `special`, and their values are to be ignored.
struct Reduction {
    __m256d reduced;
    __m128i n;
    __m128i quadrant;
    int special;
};

template <bool Fused>
[[gnu::target("avx2,fma")]] inline Reduction reduce(__m128 angles) {
    const __m128i bits = _mm_castps_si128(angles);
    const __m128i top = _mm_and_si128(_mm_srli_epi32(bits, 20), _mm_set1_epi32(0x7ff));
    const __m128i special = _mm_or_si128(_mm_cmplt_epi32(top, _mm_set1_epi32(0x398)),
                                         _mm_cmpgt_epi32(top, _mm_set1_epi32(0x7f7)));
    const __m128i large = _mm_cmpgt_epi32(top, _mm_set1_epi32(0x42e));
    const int large_lanes = _mm_movemask_ps(_mm_castsi128_ps(_mm_andnot_si128(special, large)));
    Reduction r{};
    r.special = _mm_movemask_ps(_mm_castsi128_ps(special));
    if (large_lanes == 0xf) {
        const LargeReduction big = reduce_large(bits);
        r.reduced = big.reduced;
        r.n = big.n;
        r.quadrant = _mm_add_epi32(big.n, _mm_srli_epi32(bits, 31));
        return r;
    }
    // Below pi/4 no reduction (n = 0, x as it is), else x less n quarter turns.
    const __m128i small = _mm_cmplt_epi32(top, _mm_set1_epi32(0x3f4));
    const __m256d x = _mm256_cvtps_pd(angles);
    const QuarterTurns turns = quarter_turns<Fused>(x);
    r.reduced = _mm256_blendv_pd(turns.reduced, x, lane_mask(small));
    r.n = _mm_andnot_si128(small, turns.n);
    r.quadrant = r.n;
    if (large_lanes != 0) {
        const LargeReduction big = reduce_large(bits);
        r.reduced = _mm256_blendv_pd(r.reduced, big.reduced, lane_mask(large));
        r.n = _mm_blendv_epi8(r.n, big.n, large);
        r.quadrant = _mm_blendv_epi8(r.quadrant, _mm_add_epi32(big.n, _mm_srli_epi32(bits, 31)), large);
    }
    return r;
}

// The sine polynomial, on the reduced angle negated in quadrants 1 and 2 (the library's
// sign[q & 3]).
template <bool Fused>
[[gnu::target("avx2,fma")]] inline __m256d sine_polynomial(const Reduction& r, __m256d x2) {
    const __m128i q = _mm_and_si128(r.quadrant, _mm_set1_epi32(3));
    const __m128i negative =
        _mm_or_si128(_mm_cmpeq_epi32(q, _mm_set1_epi32(1)), _mm_cmpeq_epi32(q, _mm_set1_epi32(2)));
    const __m256d sign = _mm256_blendv_pd(_mm256_set1_pd(1.0), _mm256_set1_pd(-1.0), lane_mask(negative));
    const __m256d xs = _mm256_mul_pd(r.reduced, sign);
    const __m256d s1v = mul_add<Fused>(x2, _mm256_set1_pd(kSine.s3), _mm256_set1_pd(kSine.s2));
    const __m256d x3 = _mm256_mul_pd(x2, xs);
    const __m256d x5 = _mm256_mul_pd(x2, x3);
    const __m256d s = mul_add<Fused>(x3, _mm256_set1_pd(kSine.s1), xs);
    return mul_add<Fused>(s1v, x5, s);
}

// The cosine polynomial, negated where q & 2.
template <bool Fused>
[[gnu::target("avx2,fma")]] inline __m256d cosine_polynomial(const Reduction& r, __m256d x2) {
    const __m256d x4 = _mm256_mul_pd(x2, x2);
    const __m256d c1v = mul_add<Fused>(x2, _mm256_set1_pd(kSine.c1), _mm256_set1_pd(kSine.c0));
    const __m256d c2v = mul_add<Fused>(x2, _mm256_set1_pd(kSine.c4), _mm256_set1_pd(kSine.c3));
    const __m256d x6 = _mm256_mul_pd(x2, x4);
    const __m256d c = mul_add<Fused>(x4, _mm256_set1_pd(kSine.c2), c1v);
    const __m256d cosine = mul_add<Fused>(c2v, x6, c);
    const __m128i flip = _mm_slli_epi32(_mm_and_si128(r.quadrant, _mm_set1_epi32(2)), 30);
    return _mm256_xor_pd(cosine, _mm256_castsi256_pd(_mm256_slli_epi64(widen_unsigned(flip), 32)));
}

// Four sines (the sine polynomial for even n, the cosine one for odd n); returns the special
// lanes. A sweep's neighbouring angles mostly agree in n's parity, and then only one polynomial
// is evaluated.
template <bool Fused>
[[gnu::target("avx2,fma")]] inline int four_sines(__m128 angles, float* out) {
    const Reduction r = reduce<Fused>(angles);
    const __m256d x2 = _mm256_mul_pd(r.reduced, r.reduced);
    const __m128i odd_lanes = _mm_slli_epi32(r.n, 31);
    const int odd = _mm_movemask_ps(_mm_castsi128_ps(odd_lanes));
    __m256d result;
    if (odd == 0) {
        result = sine_polynomial<Fused>(r, x2);
    } else if (odd == 0xf) {
        result = cosine_polynomial<Fused>(r, x2);
    } else {
        result = _mm256_blendv_pd(sine_polynomial<Fused>(r, x2), cosine_polynomial<Fused>(r, x2),
                                  lane_mask(odd_lanes));
    }
    _mm_storeu_ps(out, _mm256_cvtpd_ps(result));
    return r.special;
}

// Four sines and cosines: both polynomials, swapped where n is odd; returns the special lanes.
template <bool Fused>
[[gnu::target("avx2,fma")]] inline int four_sines_cosines(__m128 angles, float* sines, float* cosines) {
    const Reduction r = reduce<Fused>(angles);
    const __m256d x2 = _mm256_mul_pd(r.reduced, r.reduced);
    const __m256d sine = sine_polynomial<Fused>(r, x2);
    const __m256d cosine = cosine_polynomial<Fused>(r, x2);
    const __m256d odd = lane_mask(_mm_slli_epi32(r.n, 31));
    _mm_storeu_ps(sines, _mm256_cvtpd_ps(_mm256_blendv_pd(sine, cosine, odd)));
    _mm_storeu_ps(cosines, _mm256_cvtpd_ps(_mm256_blendv_pd(cosine, sine, odd)));
    return r.special;
}

void scalar_sines_cosines(const float* angles, float* sines, float* cosines, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
        float s = 0.0f;
        float c = 0.0f;
        sincosf(angles[i], &s, &c);
        sines[i] = s;
        cosines[i] = c;
    }
}

template <bool Fused>
[[gnu::target("avx2,fma")]] int sine_group(const float* angles, float* out) {
    return four_sines<Fused>(_mm_loadu_ps(angles), out);
}

// The last, short group of a batch (n < 4 angles), padded to a whole one, out of line (see
// short_group).
template <bool Fused>
[[gnu::target("avx2,fma"), gnu::noinline]] void short_group_sines_cosines(const float* angles, float* sines,
                                                                          float* cosines, std::uint64_t n) {
    alignas(16) float lane_angles[4];
    load_group(angles, n, lane_angles);
    float lane_sines[4];
    float lane_cosines[4];
    const int special = four_sines_cosines<Fused>(_mm_load_ps(lane_angles), lane_sines, lane_cosines);
    for (std::uint64_t lane = 0; lane < n; ++lane) {
        if ((special >> lane) & 1) {
            scalar_sines_cosines(&lane_angles[lane], &lane_sines[lane], &lane_cosines[lane], 1);
        }
        sines[lane] = lane_sines[lane];
        cosines[lane] = lane_cosines[lane];
    }
}

template <bool Fused>
[[gnu::target("avx2,fma")]] void vector_sines_cosines(const float* angles, float* sines, float* cosines,
                                                      std::uint64_t count) {
    std::uint64_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128 a = _mm_loadu_ps(angles + i);
        alignas(16) float lane_angles[4];
        _mm_store_ps(lane_angles, a);
        const int special = four_sines_cosines<Fused>(a, sines + i, cosines + i);
        for (std::uint64_t lane = 0; special != 0 && lane < 4; ++lane) {
            if ((special >> lane) & 1) {
                scalar_sines_cosines(&lane_angles[lane], sines + i + lane, cosines + i + lane, 1);
            }
        }
    }
    if (i < count) {
        short_group_sines_cosines<Fused>(angles + i, sines + i, cosines + i, count - i);
    }
}

// The library's sinf, as a plain function for the templates.
float library_sinf(float x) {
    return sinf(x);
}

using SinesCosinesFn = void (*)(const float*, float*, float*, std::uint64_t);

bool reproduces_sincosf(SinesCosinesFn candidate) {
    const std::vector<float> angles = check_angles();
    std::vector<float> sines(angles.size());
    std::vector<float> cosines(angles.size());
    candidate(angles.data(), sines.data(), cosines.data(), angles.size());
    for (std::size_t n = 0; n < angles.size(); ++n) {
        float s = 0.0f;
        float c = 0.0f;
        sincosf(angles[n], &s, &c);
        if (!same_bits(sines[n], s) || !same_bits(cosines[n], c)) {
            return false;
        }
    }
    return true;
}

UnaryFn chosen_sinf() {
    static const UnaryFn fn =
        choose(of_library_variant<UnaryFn>(in_groups<4, sine_group<true>, library_sinf>,
                                           in_groups<4, sine_group<false>, library_sinf>),
               library_loop<library_sinf>,
               [](UnaryFn candidate) { return reproduces<library_sinf>(candidate, check_angles()); });
    return fn;
}

SinesCosinesFn chosen_sincosf() {
    static const SinesCosinesFn fn =
        choose(of_library_variant<SinesCosinesFn>(vector_sines_cosines<true>, vector_sines_cosines<false>),
               scalar_sines_cosines, reproduces_sincosf);
    return fn;
}

}  // namespace

bool lane_wise_sinf_many(bool fused, const float* angles, float* out, std::uint64_t count) {
    if (!processor_runs_lane_wise()) {
        return false;
    }
    (fused ? in_groups<4, sine_group<true>, library_sinf>
           : in_groups<4, sine_group<false>, library_sinf>)(angles, out, count);
    return true;
}

bool lane_wise_sincosf_many(bool fused, const float* angles, float* sines, float* cosines,
                            std::uint64_t count) {
    if (!processor_runs_lane_wise()) {
        return false;
    }
    (fused ? vector_sines_cosines<true> : vector_sines_cosines<false>)(angles, sines, cosines, count);
    return true;
}

void library_sinf_many(const float* angles, float* out, std::uint64_t count) {
    chosen_sinf()(angles, out, count);
}

bool library_sinf_is_vectorised() {
    return chosen_sinf() != library_loop<library_sinf>;
}

void library_sincosf_many(const float* angles, float* sines, float* cosines, std::uint64_t count) {
    chosen_sincosf()(angles, sines, cosines, count);
}

bool library_sincosf_is_vectorised() {
    return chosen_sincosf() != scalar_sines_cosines;
}

}  // namespace kemra::dsp
