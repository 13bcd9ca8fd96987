// SPDX-License-Identifier: BSD-3-Clause
// Dither for integer outputs, applied before float_to_pcm or float_to_packed round the samples:
//
// - tpdf: the sum of two independent uniform variables of +-1/2 step each (a triangular density
//   over +-1 step of the target depth) added before rounding to nearest. The rounding error then
//   no longer depends on the signal: mean 0 and variance 1/12 + 1/6 = 1/4 step^2, white.
// - shaped: the same noise through first-order error feedback. The error the rounding made on
//   the previous sample of the channel (dither included) is subtracted before this one is rounded,
//   so the total error is e[n] - e[n - 1]: its spectrum is that of the white error times
//   |1 - z^-1|^2, a highpass (0 at DC, +6 dB at the Nyquist frequency), moving the noise away from
//   the low and middle frequencies where hearing is most sensitive. No published curve: the
//   simplest filter, chosen for being stable at any rate and obviously so.
//
// The noise is a pure function of the seed, the frame's index in the file and the channel (a
// counter-based hash, no generator state), so a file gets the same bits however it is cut into
// chunks; the shaping filter's one value a channel is carried from chunk to chunk by the caller.
// Arithmetic is float32 in the written order; rounding is to nearest, ties to even (the rounding
// mode every thread starts with).
//
// The hash is the finaliser of SplitMix64 (Guy L. Steele, Doug Lea and Christine H. Flood, "Fast
// splittable pseudorandom number generators", OOPSLA 2014; constants as in Sebastiano Vigna's
// public-domain splitmix64.c), applied twice. See NOTICE.
#include "dsp/dither.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace kemra::dsp {
namespace {

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

inline std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The error fed back is at most 1/2 step of rounding plus 1 step of dither; a saturated sample
// (full scale, where the top integer is one step short of +1.0) makes a larger one, which would
// otherwise grow from sample to sample.
constexpr float kFeedbackLimit = 1.5f;

}  // namespace

float dither_noise(std::uint64_t seed, std::uint64_t frame, std::uint64_t channel) {
    const std::uint64_t h = mix(mix(seed + kGolden) ^ (frame + channel * kGolden));
    // Two independent 24-bit uniforms in [0, 1): exact in float32, and so is their difference.
    constexpr float kUnit = 1.0f / 16777216.0f;
    const float a = static_cast<float>(static_cast<std::uint32_t>(h >> 40)) * kUnit;
    const float b = static_cast<float>(static_cast<std::uint32_t>((h >> 16) & 0xFFFFFFu)) * kUnit;
    return a - b;
}

PcmTally dither_to_grid(float* chunk, std::size_t frames, std::size_t channels, int bits, DitherKind kind,
                        std::uint64_t seed, std::uint64_t first_frame, float* feedback) {
    if (bits != 8 && bits != 16 && bits != 24) {
        throw std::invalid_argument("bits must be 8, 16 or 24 for dither, not " + std::to_string(bits) + ".");
    }
    PcmTally tally;
    const float scale = static_cast<float>(std::uint32_t{1} << (bits - 1));
    const float inverse = 1.0f / scale;  // powers of two: both products exact
    const float lowest = -scale;
    const float highest = scale - 1.0f;
    const bool shaped = kind == DitherKind::kShaped;
    const bool noisy = kind != DitherKind::kNone;
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < channels; ++c) {
            float& sample = chunk[f * channels + c];
            float x = sample;
            // As float_to_pcm cleans: NaN as 0, infinities and samples beyond full scale as -1 or +1.
            if (!(std::fabs(x) <= 1.0f)) {
                if (std::isnan(x)) {
                    ++tally.nonfinite;
                    x = 0.0f;
                } else {
                    if (std::isinf(x)) {
                        ++tally.nonfinite;
                    } else {
                        ++tally.clipped;
                    }
                    x = std::copysign(1.0f, x);
                }
            }
            const float wanted = shaped ? x * scale - feedback[c] : x * scale;
            const float noise = noisy ? dither_noise(seed, first_frame + f, c) : 0.0f;
            float q = std::nearbyint(wanted + noise);
            q = q < lowest ? lowest : (q > highest ? highest : q);
            if (shaped) {
                const float error = q - wanted;
                feedback[c] = error < -kFeedbackLimit ? -kFeedbackLimit
                                                      : (error > kFeedbackLimit ? kFeedbackLimit : error);
            }
            sample = q * inverse;
        }
    }
    return tally;
}

}  // namespace kemra::dsp
