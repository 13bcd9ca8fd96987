// SPDX-License-Identifier: BSD-3-Clause
#include "engine/cost_window.hpp"

// Exported, so that its name survives a stripped module (callgrind finds it among the dynamic
// symbols), and never inlined or left by a tail jump, so that collection is on exactly while
// `run` runs.
extern "C" [[gnu::visibility("default"), gnu::noinline]] void kemra_cost_window(void (*run)(void* work),
                                                                                void* work) {
    run(work);
    asm volatile("" ::: "memory");
}
