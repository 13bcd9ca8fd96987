// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// The stretch of work an instruction count covers. tests/cost_check.py counts the instructions
// each effect type, library function, transform and sample conversion executes per sample by
// running them under callgrind with collection switched on only inside kemra_cost_window (and a
// profile written as it returns): so the count is of the work alone, never of building a chain,
// checking arguments or the interpreter, and it repeats exactly from run to run. Outside callgrind
// the window is one extra call.
extern "C" void kemra_cost_window(void (*run)(void* work), void* work);

namespace kemra {

// Runs `work()` inside kemra_cost_window.
template <class Work>
void in_cost_window(Work work) {
    kemra_cost_window([](void* w) { (*static_cast<Work*>(w))(); }, &work);
}

}  // namespace kemra
