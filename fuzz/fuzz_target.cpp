// Coverage-guided entry: the fuzzer's bytes take every decision of one harness case (types,
// settings, buffer shape, block size, workers). Built with libFuzzer (clang) as kemra_fuzz, and
// with a plain main as kemra_fuzz_replay to run saved inputs under g++ sanitizers.

#include <cstddef>
#include <cstdint>
#include <string>

#include "alloc_budget.hpp"
#include "harness.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kemra::harness::set_allocation_budget(std::size_t{64} << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kemra::harness::ByteChoices choices(data, size);
    kemra::harness::Limits limits;
    limits.work_budget = 1'000'000;  // keeps executions fast, so the fuzzer explores more
    limits.max_frames = 2048;
    std::string description;
    kemra::harness::run_case(choices, limits, description);
    return 0;
}
