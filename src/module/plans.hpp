// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <pybind11/pybind11.h>

namespace kemra {

// Adds to `module` what runs a map's augmentation plans in the core: run_plans (many clips'
// chains, masks and noises in one call) and PlanPool (threads of the core that run such batches).
void bind_plans(pybind11::module_& module);

}  // namespace kemra
