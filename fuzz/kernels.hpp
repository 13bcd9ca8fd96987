// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// The kernels the bindings hand whole arrays to, driven without the interpreter: the file layer's
// sample conversions (dsp/pcm_conversion.hpp), mixing at a signal-to-noise ratio and the plan pool
// (augment/). Each check aborts with a message on a wrong result; the sanitizers report the rest.

#include <cstddef>
#include <cstdint>

namespace kemra::harness {

// Every conversion over samples made of `data`: its first bytes pick the bit depth, the packed
// width and the float samples' mix, the rest are the samples themselves (as 16-bit, 32-bit and
// packed integers, and as float bit patterns), each in a buffer of exactly its length. Checked
// against a plain scalar model of the rules: the floats, the integers, the bytes, the cleaned
// samples written back and the counts of non-finite and clipped samples.
void check_conversions(const std::uint8_t* data, std::size_t size);

// mix_at_snr over `frames` samples drawn from `seed` (ordinary, silent or non-finite), separate
// and in place: the two agree bit for bit, and a mix refused for want of a level writes nothing.
void check_mixing(std::uint64_t seed, std::size_t frames);

// Random batches of plans (chains of every type at their defaults, masks, noises) over random
// clips, run by a pool of `threads` threads, several batches queued at once, against the same
// batches run on the calling thread: bit for bit. Then a pool closed, from two threads at once,
// while batches are queued and running: each is done, with its output, Interrupted, or the
// closed pool's error; and a pool deleted with batches queued.
void check_plan_pool(std::uint64_t seed, unsigned threads);

}  // namespace kemra::harness
