#pragma once

#include <cstdint>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace kemra {

using InputArray = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;

// Copies the input into a new float32 array, builds the whole chain from `specs`, then runs
// every effect over the copy with the interpreter lock released. Called with the lock held.
pybind11::array_t<float> process_pipeline(const InputArray& input, std::int32_t sample_rate,
                                          const pybind11::list& specs, std::uint64_t block_size,
                                          std::uint32_t workers);

}  // namespace kemra
