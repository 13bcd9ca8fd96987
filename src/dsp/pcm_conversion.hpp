// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstddef>
#include <cstdint>

#include "api.hpp"

// The file layer's integer sample conversions (the rules are at the top of pcm_conversion.cpp).
// Plain loops over caller-owned buffers, which must not overlap; `count` is in samples.
namespace kemra::dsp {

// What a conversion into integers found: non-finite samples, and finite ones beyond full scale.
struct PcmTally {
    std::uint64_t nonfinite = 0;
    std::uint64_t clipped = 0;
};

// Integer samples (16 bits, or anything wider left-justified in 32) into floats: value / 2^15 or
// value / 2^31.
KEMRA_API void pcm_to_float(const std::int16_t* source, float* target, std::size_t count);
KEMRA_API void pcm_to_float(const std::int32_t* source, float* target, std::size_t count);

// Floats into integers of the target's width, rounded at `bits` bits (8, 16, 24 or 32; anything
// else throws std::invalid_argument). NaN, infinities and samples beyond full scale are written
// back into `chunk` as the values that were converted (0, -1 or +1).
KEMRA_API PcmTally float_to_pcm(float* chunk, std::int16_t* target, std::size_t count, int bits);
KEMRA_API PcmTally float_to_pcm(float* chunk, std::int32_t* target, std::size_t count, int bits);

// Samples packed as the WAV family stores them (little-endian, `sample_bytes` 1 to 4 bytes each,
// 8-bit ones unsigned; anything else throws std::invalid_argument), to and from floats: the same
// values as the integer conversions give at 32 bits. `source` and `target` hold
// count * sample_bytes bytes.
KEMRA_API void packed_to_float(const std::uint8_t* source, float* target, std::size_t count,
                               int sample_bytes);
KEMRA_API PcmTally float_to_packed(float* chunk, std::uint8_t* target, std::size_t count, int sample_bytes);

}  // namespace kemra::dsp
