// Lane-wise reproductions of GNU libc's powf, sinf, sincosf, tanf and tanhf (see
// library_math.hpp for why). They repeat the library's operations, in its order and with its
// constants and tables, so their origin is the library's code:
//
// - powf, sinf and sincosf (with the sine's argument reduction that tanf shares below) follow the
//   single-precision routines Arm wrote for its optimized-routines project (Copyright Arm
//   Limited; MIT, later MIT OR Apache-2.0 WITH LLVM-exception), which GNU libc carries since
//   release 2.28 (Copyright Free Software Foundation, Inc.; LGPL-2.1-or-later). The log2 and
//   exp2 tables and polynomials of powf, the sine and cosine polynomials and the bits of 4 / pi
//   below are those routines' data.
// - tanf's kernel and tanhf with the expm1f under it are fdlibm's single-precision code
//   (Copyright (C) 1993 Sun Microsystems, Inc., developed at SunPro, "Permission to use, copy,
//   modify, and distribute this software is freely granted, provided that this notice is
//   preserved"; conversion to float by Ian Lance Taylor, Cygnus Support), as GNU libc ships it
//   under its LGPL-2.1-or-later; the kernel's polynomial and the expm1f constants below are
//   fdlibm's.
#include "dsp/library_math.hpp"

#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <vector>

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#if __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define KEMRA_LIBRARY_FEATURES 1
#endif
#endif

namespace kemra::dsp {
namespace {

// powf: the library's tables and coefficients (Arm's optimized-routines algorithm, as shipped
// by GNU libc since 2.28): log2(x) = k + log2(c) + poly(z / c - 1) over 16 subintervals of the
// mantissa, then 2^y = 2^(k/32) * poly(r).
struct LogEntry {
    double invc;
    double logc;
};
alignas(64) constexpr LogEntry kLog2Table[16] = {
    {0x1.661ec79f8f3bep+0, -0x1.efec65b963019p-2}, {0x1.571ed4aaf883dp+0, -0x1.b0b6832d4fca4p-2},
    {0x1.49539f0f010b0p+0, -0x1.7418b0a1fb77bp-2}, {0x1.3c995b0b80385p+0, -0x1.39de91a6dcf7bp-2},
    {0x1.30d190c8864a5p+0, -0x1.01d9bf3f2b631p-2}, {0x1.25e227b0b8ea0p+0, -0x1.97c1d1b3b7af0p-3},
    {0x1.1bb4a4a1a343fp+0, -0x1.2f9e393af3c9fp-3}, {0x1.12358f08ae5bap+0, -0x1.960cbbf788d5cp-4},
    {0x1.0953f419900a7p+0, -0x1.a6f9db6475fcep-5}, {0x1.0000000000000p+0, 0x0.0p+0},
    {0x1.e608cfd9a47acp-1, 0x1.338ca9f24f53dp-4},  {0x1.ca4b31f026aa0p-1, 0x1.476a9543891bap-3},
    {0x1.b2036576afce6p-1, 0x1.e840b4ac4e4d2p-3},  {0x1.9c2d163a1aa2dp-1, 0x1.40645f0c6651cp-2},
    {0x1.886e6037841edp-1, 0x1.88e9c2c1b9ff8p-2},  {0x1.767dcf5534862p-1, 0x1.ce0a44eb17bccp-2},
};
constexpr double kLog2Poly[5] = {0x1.27616c9496e0bp-2, -0x1.71969a075c67ap-2, 0x1.ec70a6ca7baddp-2,
                                 -0x1.7154748bef6c8p-1, 0x1.71547652ab82bp+0};
// 2^(i/32) as bits, less i << 47, so that adding k << 47 scales by 2^(k div 32).
alignas(64) constexpr std::uint64_t kExp2Table[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51, 0x3fef72b83c7d517b,
    0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1, 0x3fef06fe0a31b715, 0x3feef1a7373aa9cb,
    0x3feedea64c123422, 0x3feece086061892d, 0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429,
    0x3feea47eb03a5585, 0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d, 0x3feee89f995ad3ad,
    0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069, 0x3fef5818dcfba487, 0x3fef7c97337b9b5f,
    0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};
constexpr double kExp2Shift = 0x1.8p+47;  // 0x1.8p52 / 32: adding it rounds to a multiple of 1/32
constexpr double kExp2Poly[3] = {0x1.c6af84b912394p-5, 0x1.ebfce50fac4f3p-3, 0x1.62e42ff0c52d6p-1};

// Whether powf takes its special path for every base, given the exponent's bits `iy`: an
// exponent that is 0, infinite or NaN. (Special bases are found lane by lane.)
inline bool special_exponent(std::uint32_t iy) {
    return 2 * iy - 1 >= 2u * 0x7f800000 - 1;
}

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

// Table lookups, four at a time. (The masked forms, with every lane enabled, start from zeros
// instead of an undefined register.)
[[gnu::target("avx2,fma")]] inline __m256d gather(const double* table, __m128i index) {
    return _mm256_mask_i32gather_pd(_mm256_setzero_pd(), table, index,
                                    _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), 8);
}
[[gnu::target("avx2,fma")]] inline __m256i gather(const std::uint64_t* table, __m256i index) {
    return _mm256_mask_i64gather_epi64(_mm256_setzero_si256(), reinterpret_cast<const long long*>(table),
                                       index, _mm256_set1_epi64x(-1), 8);
}

// Four powers. Lanes whose base or result needs the library's special path are flagged in the
// returned mask (bit i for lane i) and their values are to be ignored.
template <bool Fused>
[[gnu::target("avx2,fma")]] inline int four_powers(const float* bases, double exponent, float* out) {
    const __m128i ix = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bases));
    // Base not a positive normal finite number: ix - 0x00800000 >= 0x7f000000, unsigned.
    const __m128i shifted = _mm_sub_epi32(ix, _mm_set1_epi32(0x00800000));
    const __m128i outside = _mm_cmpeq_epi32(_mm_max_epu32(shifted, _mm_set1_epi32(0x7f000000)), shifted);
    // log2(x): x = 2^k z with z near the centre c of subinterval i.
    const __m128i tmp = _mm_sub_epi32(ix, _mm_set1_epi32(0x3f330000));
    const __m128i i = _mm_and_si128(_mm_srli_epi32(tmp, 19), _mm_set1_epi32(15));
    const __m128i top = _mm_and_si128(tmp, _mm_set1_epi32(static_cast<int>(0xff800000u)));
    const __m128i iz = _mm_sub_epi32(ix, top);
    const __m128i k = _mm_srai_epi32(top, 23);
    const __m128i entry = _mm_slli_epi32(i, 1);
    const __m256d invc = gather(&kLog2Table[0].invc, entry);
    const __m256d logc = gather(&kLog2Table[0].logc, entry);
    const __m256d z = _mm256_cvtps_pd(_mm_castsi128_ps(iz));
    const __m256d r = mul_add<Fused>(z, invc, _mm256_set1_pd(-1.0));
    const __m256d y0 = _mm256_add_pd(logc, _mm256_cvtepi32_pd(k));
    const __m256d r2 = _mm256_mul_pd(r, r);
    __m256d y = mul_add<Fused>(_mm256_set1_pd(kLog2Poly[0]), r, _mm256_set1_pd(kLog2Poly[1]));
    const __m256d p = mul_add<Fused>(_mm256_set1_pd(kLog2Poly[2]), r, _mm256_set1_pd(kLog2Poly[3]));
    const __m256d r4 = _mm256_mul_pd(r2, r2);
    __m256d q = mul_add<Fused>(_mm256_set1_pd(kLog2Poly[4]), r, y0);
    q = mul_add<Fused>(p, r2, q);
    const __m256d logx = mul_add<Fused>(y, r4, q);
    const __m256d ylogx = _mm256_mul_pd(_mm256_set1_pd(exponent), logx);
    // |y log2(x)| >= 126 (or NaN): overflow and underflow are the library's to handle.
    const __m256i magnitude =
        _mm256_and_si256(_mm256_srli_epi64(_mm256_castpd_si256(ylogx), 47), _mm256_set1_epi64x(0xffff));
    const __m256i large = _mm256_cmpgt_epi64(magnitude, _mm256_set1_epi64x(0x80be));
    // 2^(y log2 x) = 2^(k/32) * 2^r.
    const __m256d shift = _mm256_set1_pd(kExp2Shift);
    __m256d kd = _mm256_add_pd(ylogx, shift);
    const __m256i ki = _mm256_castpd_si256(kd);
    kd = _mm256_sub_pd(kd, shift);
    const __m256d rr = _mm256_sub_pd(ylogx, kd);
    const __m256i t = _mm256_add_epi64(gather(kExp2Table, _mm256_and_si256(ki, _mm256_set1_epi64x(31))),
                                       _mm256_slli_epi64(ki, 47));
    const __m256d s = _mm256_castsi256_pd(t);
    const __m256d zz = mul_add<Fused>(_mm256_set1_pd(kExp2Poly[0]), rr, _mm256_set1_pd(kExp2Poly[1]));
    const __m256d rr2 = _mm256_mul_pd(rr, rr);
    __m256d e = mul_add<Fused>(_mm256_set1_pd(kExp2Poly[2]), rr, _mm256_set1_pd(1.0));
    e = mul_add<Fused>(zz, rr2, e);
    e = _mm256_mul_pd(e, s);
    _mm_storeu_ps(out, _mm256_cvtpd_ps(e));
    return _mm_movemask_ps(_mm_castsi128_ps(outside)) | _mm256_movemask_pd(_mm256_castsi256_pd(large));
}

inline bool is_nan_bits(float value) {
    return value != value;
}

// The library's result for one base; NaN for a NaN base, without a call.
inline float one_power(float base, float exponent) {
    return is_nan_bits(base) ? base : powf(base, exponent);
}

// The `n` (at most kWidth) arguments at `values` as a whole lane group: a short group (the end
// of a batch) is filled up with copies of its first argument, whose results are dropped. So every
// argument takes the lane-wise path or the library's by its value alone, never by where it falls
// in a batch, and a stream's results do not depend on how it is cut into calls.
template <std::size_t kWidth>
inline void load_group(const float* values, std::uint64_t n, float (&group)[kWidth]) {
    std::memcpy(group, values, static_cast<std::size_t>(n) * sizeof(float));
    for (std::size_t lane = static_cast<std::size_t>(n); lane < kWidth; ++lane) {
        group[lane] = group[0];
    }
}

template <bool Fused>
[[gnu::target("avx2,fma")]] void vector_powers(const float* bases, float exponent, float* out,
                                               std::uint64_t count) {
    const double y = exponent;
    for (std::uint64_t i = 0; i < count; i += 4) {
        const std::uint64_t n = count - i < 4 ? count - i : 4;
        alignas(16) float lane_bases[4];
        load_group(bases + i, n, lane_bases);
        alignas(16) float powers[4];
        const __m128 b = _mm_load_ps(lane_bases);
        const int nan = _mm_movemask_ps(_mm_cmpunord_ps(b, b));
        int special = 0;
        if (nan == 0xf) {  // an idle stretch: no power needed
            _mm_store_ps(powers, b);
        } else {
            special = four_powers<Fused>(lane_bases, y, powers) | nan;
        }
        for (std::uint64_t lane = 0; lane < n; ++lane) {
            out[i + lane] = (special >> lane) & 1 ? one_power(lane_bases[lane], exponent) : powers[lane];
        }
    }
}

void scalar_powers(const float* bases, float exponent, float* out, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
        out[i] = one_power(bases[i], exponent);
    }
}

using PowersFn = void (*)(const float*, float, float*, std::uint64_t);

// Arguments for the checks below: `count` floats drawn from `ranges` in turn, each range a first
// bit pattern and a span of patterns, by a fixed linear congruential sequence.
struct BitRange {
    std::uint32_t first;
    std::uint32_t span;
};
std::vector<float> check_arguments(std::size_t count, const std::vector<BitRange>& ranges) {
    std::vector<float> values(count);
    std::uint32_t state = 0x2545f491u;
    for (std::size_t n = 0; n < count; ++n) {
        state = state * 1664525u + 1013904223u;
        const BitRange& range = ranges[n % ranges.size()];
        const std::uint32_t bits = range.first + state % range.span;
        std::memcpy(&values[n], &bits, sizeof bits);
    }
    return values;
}

bool same_bits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Bases where the library's two variants of powf give different results, so that the wrong
// variant never passes the check below. scripts/check_library_math.sh, over every base, finds none
// for the exponents of the effects' gain laws at their default ratios (-0.75, 0.5 and 1), and the
// ones here among the other exponents it was given (0.7, -0.5, -2/3, -0.9, 3 and 0.75). Other
// ratios give other exponents, some with such bases unknown to the check, which is why the
// variant is chosen by what the library uses.
struct VariantPower {
    std::uint32_t base;
    float exponent;
};
constexpr VariantPower kVariantPowers[] = {
    {0x1ce50597u, 0.7f},                    // upward compression at a ratio of 10/3
    {0x788a57f5u, (1.0f / 3.0f) + -1.0f},   // compression at a ratio of 3
    {0x4f0a6b29u, (1.0f / 10.0f) + -1.0f},  // compression at a ratio of 10
};

// Whether `candidate` gives the library's bits on bases across the whole normal range, densely
// around 1 (where the logarithm cancels) and in the range gain laws use, for exponents of every
// sign and size.
bool reproduces_powf(PowersFn candidate) {
    const std::vector<float> bases = check_arguments(
        6144,
        {{0x00800000u, 0x7f7fffffu - 0x00800000u}, {0x3f700000u, 0x00200000u}, {0x38000000u, 0x0e000000u}});
    constexpr float kExponents[] = {
        -0.75f, -0.5f, (1.0f / 3.0f) + -1.0f, -0.9f, 0.5f, 0.25f, 1.0f, 3.0f, 1.0e-3f, -7.5f, 19.0f};
    std::vector<float> mine(bases.size());
    for (const float exponent : kExponents) {
        candidate(bases.data(), exponent, mine.data(), bases.size());
        for (std::size_t n = 0; n < bases.size(); ++n) {
            if (!same_bits(mine[n], powf(bases[n], exponent))) {
                return false;
            }
        }
    }
    for (const VariantPower& power : kVariantPowers) {
        float base = 0.0f;
        std::memcpy(&base, &power.base, sizeof base);
        float result = 0.0f;
        candidate(&base, power.exponent, &result, 1);
        if (!same_bits(result, powf(base, power.exponent))) {
            return false;
        }
    }
    return true;
}

// sinf: for |x| below pi/4, a polynomial in x; up to 120, x less n quarter turns (n from a
// product with 2^24 * 2 / pi, truncated and rounded by hand), then the sine or the cosine
// polynomial by n's parity, signs by n's quadrant. The library's second table negates the cosine
// coefficients exactly, so its results are the first table's negated. From 120 up the reduction
// is in 64-bit fixed point against bits of 4 / pi.
struct SineCoefficients {
    double hpi_inv;
    double hpi;
    double pi63;
    double c0, c1, c2, c3, c4;
    double s1, s2, s3;
};
constexpr SineCoefficients kSine = {
    0x1.45f306dc9c883p+23, 0x1.921fb54442d18p+0, 0x1.921fb54442d18p-62,  0x1.0000000000000p+0,
    -0x1.ffffffd0c621cp-2, 0x1.55553e1068f19p-5, -0x1.6c087e89a359dp-10, 0x1.99343027bf8c3p-16,
    -0x1.555545995a603p-3, 0x1.1107605230bc4p-7, -0x1.994eb3774cf24p-13,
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
        _mm_srai_epi32(_mm_add_epi32(_mm256_cvttpd_epi32(_mm256_mul_pd(x, _mm256_set1_pd(kSine.hpi_inv))),
                                     _mm_set1_epi32(0x800000)),
                       24);
    const __m256d nd = _mm256_cvtepi32_pd(n);
    if constexpr (Fused) {
        return {n, _mm256_fnmadd_pd(nd, _mm256_set1_pd(kSine.hpi), x)};
    } else {
        return {n, _mm256_sub_pd(x, _mm256_mul_pd(nd, _mm256_set1_pd(kSine.hpi)))};
    }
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

template <bool Fused>
[[gnu::target("avx2,fma")]] void vector_sines_cosines(const float* angles, float* sines, float* cosines,
                                                      std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; i += 4) {
        const std::uint64_t n = count - i < 4 ? count - i : 4;
        alignas(16) float lane_angles[4];
        load_group(angles + i, n, lane_angles);
        float lane_sines[4];
        float lane_cosines[4];
        const int special = four_sines_cosines<Fused>(_mm_load_ps(lane_angles), lane_sines, lane_cosines);
        for (std::uint64_t lane = 0; lane < n; ++lane) {
            if ((special >> lane) & 1) {
                scalar_sines_cosines(&lane_angles[lane], &lane_sines[lane], &lane_cosines[lane], 1);
            }
            sines[i + lane] = lane_sines[lane];
            cosines[i + lane] = lane_cosines[lane];
        }
    }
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

template <std::size_t kWidth, int (*Group)(const float*, float*), float (*Library)(float)>
[[gnu::target("avx2,fma")]] void in_groups(const float* values, float* out, std::uint64_t count) {
    constexpr std::uint64_t width = kWidth;
    for (std::uint64_t i = 0; i < count; i += width) {
        const std::uint64_t n = count - i < width ? count - i : width;
        float arguments[kWidth];
        load_group(values + i, n, arguments);
        float results[kWidth];
        const int special = Group(arguments, results);
        for (std::uint64_t lane = 0; lane < n; ++lane) {
            out[i + lane] = (special >> lane) & 1 ? Library(arguments[lane]) : results[lane];
        }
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

// The library's functions, as plain functions for the templates above.
float library_sinf(float x) {
    return sinf(x);
}
float library_tanf(float x) {
    return tanf(x);
}
float library_tanhf(float x) {
    return tanhf(x);
}

// Every angle where the library's two variants of sincosf give different results, a sine or a
// cosine (found by scripts/check_library_math.sh over all 2^32 floats; those of sinf are among
// them), so that the wrong variant never passes the checks below.
constexpr std::uint32_t kVariantAngles[] = {
    0x418a3adbu, 0x418a3adcu, 0x418a3addu, 0x418a3adeu, 0x41bc76d9u, 0x4202eb4bu,
    0x4255b0a9u, 0x42687a55u, 0x4280ce28u, 0x42870e40u, 0x42a35c07u, 0x42a35d44u,
    0x42a97360u, 0x42c55faau, 0x42cf5854u, 0x42d8d23eu, 0x42e87a55u, 0xc18a3adbu,
    0xc18a3adcu, 0xc18a3addu, 0xc18a3adeu, 0xc1bc76d9u, 0xc202eb4bu, 0xc255b0a9u,
    0xc2687a55u, 0xc280ce28u, 0xc2870e40u, 0xc2a35c07u, 0xc2a35d44u, 0xc2a97360u,
    0xc2c55faau, 0xc2cf5854u, 0xc2d8d23eu, 0xc2e87a55u,
};

// Angles of both signs for the checks: densely up to a few turns (where the sweeps and pan laws
// run), across the reduced range up to 120, and at any magnitude; and the angles above.
std::vector<float> check_angles() {
    std::vector<float> angles = check_arguments(24576, {{0x3c000000u, 0x05000000u},
                                                        {0xbc000000u, 0x05000000u},
                                                        {0x38000000u, 0x0af00000u},
                                                        {0x00000000u, 0x7f800000u},
                                                        {0x80000000u, 0x7f800000u},
                                                        {0x3f490fd0u, 0x40u}});
    for (const std::uint32_t bits : kVariantAngles) {
        float angle = 0.0f;
        std::memcpy(&angle, &bits, sizeof angle);
        angles.push_back(angle);
    }
    return angles;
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

// Whether this processor runs the lane-wise code (AVX2 and FMA instructions), whatever the C
// library makes of it.
bool processor_runs_lane_wise() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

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

PowersFn chosen_powf() {
    static const PowersFn fn =
        choose(of_library_variant<PowersFn>(vector_powers<true>, vector_powers<false>), scalar_powers,
               reproduces_powf);
    return fn;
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
    static const SinesCosinesFn fn = choose(
        of_library_variant<SinesCosinesFn>(vector_sines_cosines<true>, vector_sines_cosines<false>),
        scalar_sines_cosines, reproduces_sincosf);
    return fn;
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

LibraryVariant library_variant() {
#if defined(KEMRA_LIBRARY_FEATURES)
    // GNU libc binds powf, sinf, cosf and sincosf once, when the library is loaded, to its fused
    // variant where the processor's FMA and AVX2 are both active, otherwise to the plain SSE2
    // one. Active means present and not masked by the glibc.cpu.hwcaps tunable, and these are
    // the bits its selection tests.
    return CPU_FEATURE_ACTIVE(FMA) && CPU_FEATURE_ACTIVE(AVX2) ? LibraryVariant::kFused
                                                               : LibraryVariant::kUnfused;
#else
    return LibraryVariant::kUnknown;
#endif
}

const char* c_library_name() {
#if defined(__GLIBC__)
    return "glibc";
#else
    return "unknown";
#endif
}

const char* c_library_version() {
#if defined(__GLIBC__)
    return gnu_get_libc_version();
#else
    return "";
#endif
}

bool lane_wise_powf_many(bool fused, const float* bases, float exponent, float* out, std::uint64_t count) {
    if (!processor_runs_lane_wise()) {
        return false;
    }
    std::uint32_t iy = 0;
    std::memcpy(&iy, &exponent, sizeof iy);
    if (special_exponent(iy)) {
        scalar_powers(bases, exponent, out, count);
    } else {
        (fused ? vector_powers<true> : vector_powers<false>)(bases, exponent, out, count);
    }
    return true;
}

bool lane_wise_sinf_many(bool fused, const float* angles, float* out, std::uint64_t count) {
    if (!processor_runs_lane_wise()) {
        return false;
    }
    (fused ? in_groups<4, sine_group<true>, library_sinf> : in_groups<4, sine_group<false>, library_sinf>)(
        angles, out, count);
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

void library_powf_many(const float* bases, float exponent, float* out, std::uint64_t count) {
    std::uint32_t iy = 0;
    std::memcpy(&iy, &exponent, sizeof iy);
    if (special_exponent(iy)) {
        scalar_powers(bases, exponent, out, count);
        return;
    }
    chosen_powf()(bases, exponent, out, count);
}

bool library_powf_is_vectorised() {
    return chosen_powf() != scalar_powers;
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

void library_tanhf_many(const float* values, float* out, std::uint64_t count) {
    chosen_tanhf()(values, out, count);
}

bool library_tanhf_is_vectorised() {
    return chosen_tanhf() != library_loop<library_tanhf>;
}

void library_tanf_many(const float* angles, float* out, std::uint64_t count) {
    chosen_tanf()(angles, out, count);
}

bool library_tanf_is_vectorised() {
    return chosen_tanf() != library_loop<library_tanf>;
}

}  // namespace kemra::dsp
