// SPDX-License-Identifier: BSD-3-Clause
// libFuzzer entry point for the sample conversions: the fuzzer's bytes are the samples (and, in
// their first three bytes, the depth, the packed width and how the floats are made), checked
// against the model in kernels.cpp.
#include <cstddef>
#include <cstdint>

#include "kernels.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kemra::harness::check_conversions(data, size);
    return 0;
}
