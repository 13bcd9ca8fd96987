// SPDX-License-Identifier: BSD-3-Clause
// Coverage-guided entry: the fuzzer's bytes take every decision of one harness case (types,
// settings, buffer shape, block size, workers). Built with libFuzzer (clang) as kemra_fuzz, and
// with a plain main as kemra_fuzz_replay to run saved inputs under g++ sanitizers.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "alloc_budget.hpp"
#include "harness.hpp"

// libFuzzer keeps its corpus on the same heap, so the budget is set per input, on top of what is
// already held: each input may take 16 MiB (small, since zero-filling is most of the cost).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

namespace kemra::harness {

void run_fuzz_input(ByteChoices& choices, std::string& description) {
    Limits limits;
    limits.work_budget = 250'000;  // keeps executions fast, so the fuzzer explores more
    limits.max_frames = 1024;
    set_allocation_budget(live_bytes() + (std::size_t{16} << 20));
    run_case(choices, limits, description);
    set_allocation_budget(std::numeric_limits<std::size_t>::max());
}

}  // namespace kemra::harness

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kemra::harness::ByteChoices choices(data, size);
    std::string description;
    kemra::harness::run_fuzz_input(choices, description);
    return 0;
}
