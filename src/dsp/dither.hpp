// SPDX-License-Identifier: BSD-3-Clause
// Dither for integer outputs (the rules are at the top of dither.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "api.hpp"
#include "dsp/pcm_conversion.hpp"

namespace kemra::dsp {

enum class DitherKind : int { kNone = 0, kTpdf = 1, kShaped = 2 };

// The triangular noise, in steps of the target depth (-1 < value < 1), for one sample: a pure
// function of the seed, the frame's index in the file and the channel.
KEMRA_API float dither_noise(std::uint64_t seed, std::uint64_t frame, std::uint64_t channel);

// Cleans `chunk` (frames x channels, interleaved) as float_to_pcm does, adds the noise of `kind`
// and rounds each sample to the grid of a `bits`-bit file (8, 16 or 24), in place: afterwards
// every sample is an integer over 2^(bits - 1) that float_to_pcm and float_to_packed at that depth
// turn into exactly that integer. `first_frame` is the index of the chunk's first frame in the
// file; `feedback` (one float a channel) carries the shaping filter's state from one chunk to the
// next (zeros at the start of a file; untouched unless `kind` is kShaped).
KEMRA_API PcmTally dither_to_grid(float* chunk, std::size_t frames, std::size_t channels, int bits,
                                  DitherKind kind, std::uint64_t seed, std::uint64_t first_frame,
                                  float* feedback);

}  // namespace kemra::dsp
