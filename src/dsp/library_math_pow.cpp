// SPDX-License-Identifier: BSD-3-Clause
// powf over arrays, lane-wise (see library_math.hpp): log2(x) = k + log2(c) + poly(z / c - 1) over
// 16 subintervals of the mantissa, then 2^(y log2 x) = 2^(k/32) * poly(r), in double precision,
// four bases at a time.
//
// Origin: the single-precision powf Arm wrote for its optimized-routines project, which GNU libc
// carries since release 2.28 and whose results are reproduced here. The log2 table and polynomial
// are __powf_log2_data (math/powf_log2_data.c, with POWF_SCALE = 1), the 2^(i/32) table, shift
// and polynomial are __exp2f_data for N = 32 (math/exp2f_data.c), and the steps are those of
// math/powf.c, all in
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

// log2(x) = k + log2(c) + poly(z / c - 1): for each of the 16 subintervals, 1 / c and log2(c).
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

// The last, short group of a batch (n < 4 bases), padded to a whole one. Kept out of line: inlined,
// it costs the loop over whole groups registers and time.
template <bool Fused>
[[gnu::target("avx2,fma"), gnu::noinline]] void short_group_powers(const float* bases, float exponent,
                                                                   float* out, std::uint64_t n) {
    alignas(16) float lane_bases[4];
    load_group(bases, n, lane_bases);
    alignas(16) float powers[4];
    const __m128 b = _mm_load_ps(lane_bases);
    const int nan = _mm_movemask_ps(_mm_cmpunord_ps(b, b));
    int special = 0;
    if (nan == 0xf) {
        _mm_store_ps(powers, b);
    } else {
        special = four_powers<Fused>(lane_bases, exponent, powers) | nan;
    }
    for (std::uint64_t lane = 0; lane < n; ++lane) {
        out[lane] = (special >> lane) & 1 ? one_power(lane_bases[lane], exponent) : powers[lane];
    }
}

template <bool Fused>
[[gnu::target("avx2,fma")]] void vector_powers(const float* bases, float exponent, float* out,
                                               std::uint64_t count) {
    const double y = exponent;
    std::uint64_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128 b = _mm_loadu_ps(bases + i);
        const int nan = _mm_movemask_ps(_mm_cmpunord_ps(b, b));
        if (nan == 0xf) {  // an idle stretch: no power needed
            _mm_storeu_ps(out + i, b);
            continue;
        }
        float lane_bases[4];
        _mm_storeu_ps(lane_bases, b);
        const int special = four_powers<Fused>(lane_bases, y, out + i) | nan;
        if (special != 0) {
            for (int lane = 0; lane < 4; ++lane) {
                if ((special >> lane) & 1) {
                    out[i + static_cast<std::uint64_t>(lane)] = one_power(lane_bases[lane], exponent);
                }
            }
        }
    }
    if (i < count) {
        short_group_powers<Fused>(bases + i, exponent, out + i, count - i);
    }
}

void scalar_powers(const float* bases, float exponent, float* out, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
        out[i] = one_power(bases[i], exponent);
    }
}

using PowersFn = void (*)(const float*, float, float*, std::uint64_t);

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

PowersFn chosen_powf() {
    static const PowersFn fn = choose(of_library_variant<PowersFn>(vector_powers<true>, vector_powers<false>),
                                      scalar_powers, reproduces_powf);
    return fn;
}

}  // namespace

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

}  // namespace kemra::dsp
