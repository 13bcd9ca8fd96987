// SPDX-License-Identifier: BSD-3-Clause
// The file layer reads and writes integer sample formats as integers and converts them here:
// libsndfile's own float conversion took longer than a simple chain. The results are the ones
// libsndfile gives when the file layer hands it float32 (it turns clipping on for every file):
//
// - reading: value / 2^(w - 1) for the integers of width w (16 or 32) that libsndfile delivers,
//   narrower samples left-justified in them. Exact up to 24 significant bits; wider values are
//   rounded to nearest, ties to even, by the conversion instruction, as libsndfile's are.
// - writing: the file layer's own clean-up first (NaN as 0, infinities and samples beyond full
//   scale as -1 or +1, each counted); then the sample is scaled to 2^(bits - 1), rounded to
//   nearest, ties to even, and saturated at the top (+1.0 is 2^(bits - 1) - 1), and moved into the
//   target's width with zeros appended below. Every container rounds at the file's own depth, so
//   WAV, AIFF, FLAC and the rest hold the same integers for the same samples. (libsndfile's own
//   conversion for most containers rounds at 32 bits and keeps the top bits, a 16-bit sample
//   being floor(round(x * 2^31) / 2^16): half a step low on average, a DC offset of -0.5 LSB.
//   FLAC's rounds at the depth, as here.)
//
// The WAV family's samples also come and go as the file's own little-endian bytes, which
// libsndfile copies in large blocks where its conversions go a few kilobytes at a time; unpacked
// to, and packed from, the same 32-bit values, so both routes give the same bits.
#include "dsp/pcm_conversion.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include <emmintrin.h>

#include "dsp/lanes.hpp"

namespace kemra::dsp {
namespace {

inline Int4 load4(const std::int16_t* p) {
    const __m128i raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return Int4(_mm_srai_epi32(_mm_unpacklo_epi16(raw, raw), 16));  // sign-extended
}

inline Int4 load4(const std::int32_t* p) {
    return Int4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

inline void store4(std::int16_t* p, const Int4& v) {
    // Every value fits: the pack's saturation never acts.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(__m128i(v), __m128i(v)));
}

inline void store4(std::int32_t* p, const Int4& v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), __m128i(v));
}

inline int lanes_set(const Int4& mask) {
    return __builtin_popcount(static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(__m128i(mask)))));
}

template <class Int>
void integers_to_floats(const Int* source, float* target, std::size_t count) {
    // Full scale is 2^(w - 1): the most negative value reads as -1.0. A power of two, so the
    // product is exact.
    constexpr float kScale = 1.0f / static_cast<float>(std::uint32_t{1} << (8 * sizeof(Int) - 1));
    const Float4 scale = dsp::broadcast4(kScale);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        dsp::store_lanes<4>(target + i, __builtin_convertvector(load4(source + i), Float4) * scale);
    }
    for (; i < count; ++i) {
        target[i] = static_cast<float>(source[i]) * kScale;
    }
}

// How a float sample becomes an integer of the target's width (see the top of this file).
struct Quantiser {
    Quantiser(int bits, int width) {
        const float full = static_cast<float>(std::uint64_t{1} << (bits - 1));
        scale = dsp::broadcast4(full);
        // At 32 bits the largest value, 2^31 - 1, is no float: +1.0 is caught after the
        // conversion instead (see apply).
        ceiling = dsp::broadcast4(bits == 32 ? std::numeric_limits<float>::infinity() : full - 1.0f);
        top = scale;
        left = _mm_cvtsi32_si128(bits < width ? width - bits : 0);
        right = _mm_cvtsi32_si128(bits > width ? bits - width : 0);
    }

    Int4 apply(const Float4& x) const {
        const Float4 scaled = Float4(_mm_min_ps(__m128(x * scale), __m128(ceiling)));  // exact product
        // Nearest, ties to even: the rounding mode every thread starts with and nothing here changes.
        __m128i v = _mm_cvtps_epi32(__m128(scaled));
        // 2^31 converts to -2^31 (out of range); one less wraps to 2^31 - 1.
        v = _mm_add_epi32(v, __m128i(scaled >= top));
        return Int4(_mm_sra_epi32(_mm_sll_epi32(v, left), right));
    }

    Float4 scale, ceiling, top;
    __m128i left, right;
};

// NaN as 0, infinities and samples beyond full scale as -1 or +1 by their sign; counts the
// non-finite samples, and the finite ones beyond full scale.
inline Float4 clean(const Float4& x, PcmTally& tally) {
    const Float4 one = dsp::broadcast4(1.0f);
    const Float4 magnitude = dsp::abs4(x);
    const Int4 finite = magnitude < dsp::broadcast4(std::numeric_limits<float>::infinity());
    const Int4 beyond = magnitude > one;  // infinities too, NaN not
    const Int4 nan = x != x;
    tally.nonfinite += static_cast<std::uint64_t>(lanes_set(~finite));
    tally.clipped += static_cast<std::uint64_t>(lanes_set(beyond & finite));
    const Int4 unit = (Int4(x) & std::int32_t{INT32_MIN}) | Int4(one);  // +-1.0 with the sample's sign
    return Float4(((Int4(x) & ~beyond) | (unit & beyond)) & ~nan);
}

// Up to four samples from `samples` (the lanes beyond `lanes` are 0, which count as nothing),
// cleaned where they need it and then written back cleaned: the chunk holds what is written, for
// whoever measures it next.
inline Float4 take(float* samples, std::size_t lanes, PcmTally& tally) {
    Float4 x;
    if (lanes == 4) {
        x = dsp::load_lanes<4>(samples);
    } else {
        float in[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        std::memcpy(in, samples, lanes * sizeof(float));
        x = dsp::load_lanes<4>(in);
    }
    if (dsp::any_set(~(dsp::abs4(x) <= dsp::broadcast4(1.0f)))) {  // rare: NaN, infinity, clipping
        x = clean(x, tally);
        std::memcpy(samples, &x, lanes * sizeof(float));
    }
    return x;
}

inline std::size_t lanes_from(std::size_t i, std::size_t count) {
    return count - i < 4 ? count - i : 4;
}

template <class Int>
PcmTally floats_to_integers(float* chunk, Int* target, std::size_t count, const Quantiser& quantiser) {
    PcmTally tally;
    for (std::size_t i = 0; i < count; i += 4) {
        const std::size_t lanes = lanes_from(i, count);
        const Int4 v = quantiser.apply(take(chunk + i, lanes, tally));
        if (lanes == 4) {
            store4(target + i, v);
        } else {
            Int out[4];
            store4(out, v);
            std::memcpy(target + i, out, lanes * sizeof(Int));
        }
    }
    return tally;
}

// Samples packed as little-endian WAV-family files hold them: kBytes bytes each, 8-bit ones
// unsigned (offset by 128). Unpacked left-justified in 32 bits, so every width shares the
// integers' rules above.
template <int kBytes>
inline std::int32_t unpack(const std::uint8_t* p) {
    std::uint32_t u = 0;
    for (int b = 0; b < kBytes; ++b) {
        u |= static_cast<std::uint32_t>(p[b]) << (8 * (4 - kBytes + b));
    }
    if constexpr (kBytes == 1) {
        u ^= 0x80000000u;
    }
    return static_cast<std::int32_t>(u);
}

template <int kBytes>
inline void pack(std::uint8_t* p, std::int32_t value) {
    std::uint32_t u = static_cast<std::uint32_t>(value);
    if constexpr (kBytes == 1) {
        u ^= 0x80000000u;
    }
    for (int b = 0; b < kBytes; ++b) {
        p[b] = static_cast<std::uint8_t>(u >> (8 * (4 - kBytes + b)));
    }
}

template <int kBytes>
void bytes_to_floats(const std::uint8_t* source, float* target, std::size_t count) {
    constexpr float kScale = 1.0f / 2147483648.0f;
    for (std::size_t i = 0; i < count; ++i) {
        target[i] = static_cast<float>(unpack<kBytes>(source + kBytes * i)) * kScale;
    }
}

// Rounded at the file's depth, 8 * kBytes bits, and placed in the top kBytes bytes of 32.
template <int kBytes>
PcmTally floats_to_bytes(float* chunk, std::uint8_t* target, std::size_t count) {
    PcmTally tally;
    const Quantiser quantiser(8 * kBytes, 32);
    for (std::size_t i = 0; i < count; i += 4) {
        const std::size_t lanes = lanes_from(i, count);
        std::int32_t v[4];
        store4(v, quantiser.apply(take(chunk + i, lanes, tally)));
        for (std::size_t l = 0; l < lanes; ++l) {
            pack<kBytes>(target + kBytes * (i + l), v[l]);
        }
    }
    return tally;
}

void check_bits(int bits) {
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        throw std::invalid_argument("bits must be 8, 16, 24 or 32, not " + std::to_string(bits) + ".");
    }
}

void check_sample_bytes(int sample_bytes) {
    if (sample_bytes < 1 || sample_bytes > 4) {
        throw std::invalid_argument("sample_bytes must be 1 to 4, not " + std::to_string(sample_bytes) + ".");
    }
}

}  // namespace

void pcm_to_float(const std::int16_t* source, float* target, std::size_t count) {
    integers_to_floats(source, target, count);
}

void pcm_to_float(const std::int32_t* source, float* target, std::size_t count) {
    integers_to_floats(source, target, count);
}

PcmTally float_to_pcm(float* chunk, std::int16_t* target, std::size_t count, int bits) {
    check_bits(bits);
    return floats_to_integers(chunk, target, count, Quantiser(bits, 16));
}

PcmTally float_to_pcm(float* chunk, std::int32_t* target, std::size_t count, int bits) {
    check_bits(bits);
    return floats_to_integers(chunk, target, count, Quantiser(bits, 32));
}

void packed_to_float(const std::uint8_t* source, float* target, std::size_t count, int sample_bytes) {
    check_sample_bytes(sample_bytes);
    switch (sample_bytes) {
        case 1: bytes_to_floats<1>(source, target, count); break;
        case 2: bytes_to_floats<2>(source, target, count); break;
        case 3: bytes_to_floats<3>(source, target, count); break;
        default: bytes_to_floats<4>(source, target, count); break;
    }
}

PcmTally float_to_packed(float* chunk, std::uint8_t* target, std::size_t count, int sample_bytes) {
    check_sample_bytes(sample_bytes);
    switch (sample_bytes) {
        case 1: return floats_to_bytes<1>(chunk, target, count);
        case 2: return floats_to_bytes<2>(chunk, target, count);
        case 3: return floats_to_bytes<3>(chunk, target, count);
        default: return floats_to_bytes<4>(chunk, target, count);
    }
}

}  // namespace kemra::dsp
