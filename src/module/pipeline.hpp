// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "engine/chain.hpp"
#include "module/interruptible.hpp"

namespace kemra {

using InputArray = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;

// Copies the input into a new float32 array, builds the whole chain from `specs`, then runs
// every effect over the copy with the interpreter lock released. Called with the lock held.
pybind11::array_t<float> process_pipeline(const InputArray& input, std::int32_t sample_rate,
                                          const pybind11::list& specs, std::uint64_t block_size,
                                          std::uint32_t workers);

// process_pipeline with the walk given in full (the chunk size included).
pybind11::array_t<float> process_with_walk(const InputArray& input, std::int32_t sample_rate,
                                           const pybind11::list& specs, const WalkSettings& settings);

// The checks every entry point makes, with the same messages and in the same order.
void check_buffer_dimensions(const InputArray& input);
void check_sample_rate(std::int32_t sample_rate);
std::int32_t check_channel_count(pybind11::ssize_t channel_count);

// Builds one effect per element of `specs`, in list order, into `chain`. Every spec is built
// before anything runs, so a bad one fails with nothing processed. The state of the whole chain,
// plus `output_bytes` of output that the walk will fill, must fit in the memory left. A list of
// millions of specs takes seconds, so `watch` is looked at every few hundred specs.
void build_chain(EffectChain& chain, const pybind11::list& specs, const EffectContext& context,
                 std::uint64_t output_bytes = 0, const StopWatch& watch = StopWatch());

// How many specs are read between two looks at a StopWatch: a few hundred microseconds' work.
constexpr pybind11::ssize_t kSpecsPerStopCheck = 256;

// The walk for a block size and worker count as given to an entry point: 0 takes the defaults
// (2048 frames, one worker).
WalkSettings walk_settings(std::uint64_t block_size, std::uint32_t workers);

// A new C-contiguous float32 array of frames x channels, uninitialised.
pybind11::array_t<float> new_buffer(pybind11::ssize_t frames, pybind11::ssize_t channels);

}  // namespace kemra
