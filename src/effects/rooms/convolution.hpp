// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <memory>

#include "api.hpp"
#include "engine/effect_spec.hpp"

namespace kemra {

// Convolution with an impulse response, per channel, by uniformly partitioned overlap-save:
// the response is cut into partitions of B samples (B a power of two from 64 to 32,768, chosen
// from the response's length), each transformed once at construction (the transforms of recent
// responses are kept, so chains built again from the same samples and settings share them);
// every B input frames,
// counted from the first frame of the stream, one transform of the last 2B inputs is multiplied
// with every partition's spectrum against the matching earlier input spectrum (a delay line of
// spectra), summed and transformed back. The output is therefore the same for every block size,
// worker count and chunking, and lags the input by B frames (latency()).
// "convolution":
//   "impulse_response" (samples): one channel, applied to every channel,
//     or as many channels as the audio, channel c using channel c. Its rate, "impulse_response_rate"
//     beside it, must be the chain's when given. Refused (std::invalid_argument) when it is empty,
//     has another channel count or rate, or holds a NaN or an infinity. Sizes the state.
//   "mix" (wet share): clamped to [0, 1]; NaN gives 0. Output (1 - mix) * dry +
//     mix * wet, the dry signal delayed with the wet one; at 1 exactly the wet signal alone.
//   "predelay_ms" (ms): silence put before the impulse response, rounded to whole
//     samples; negative, NaN and -inf give 0; +inf or a delay too long for memory raise
//     MemoryError.
//   "normalize" (0 or 1): below 1 off, 1 and above on: the response is scaled so that
//     its energy per channel is 1 (one factor for all its channels, which keeps their balance;
//     a silent response stays silent).
std::unique_ptr<Effect> build_convolution(EffectSpec& spec, const EffectContext& context);

// How often a convolution found its response's transform among the kept ones (hits) and how
// often it transformed the response itself (misses), since the process started. One count per
// process: every module uses the one core library, and with it the one cache.
struct TransformCacheCounts {
    std::uint64_t hits;
    std::uint64_t misses;
};
KEMRA_API TransformCacheCounts transform_cache_counts();

}  // namespace kemra
