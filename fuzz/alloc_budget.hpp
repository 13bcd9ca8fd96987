// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstddef>
#include <cstdint>

// The harness programs replace the global operator new so that the whole process never holds
// more than a fixed budget of heap from it: a setting that asks for hundreds of megabytes (which
// the core would legitimately grant on a large machine) gets std::bad_alloc instead, which also
// exercises every builder's clean-up path. malloc and free still go through the sanitizers.
namespace kemra::harness {

void set_allocation_budget(std::size_t bytes);

// Bytes currently held through operator new (by the whole process).
std::size_t live_bytes();

// Number of requests made through operator new (and the core's zeroed allocations) by the
// whole process since it started, granted or not.
std::uint64_t allocation_count();

// Number of requests the budget refused on the calling thread since the last reset.
std::uint64_t budget_refusals();
void reset_budget_refusals();

}  // namespace kemra::harness
