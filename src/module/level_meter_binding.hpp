// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <pybind11/pybind11.h>

namespace kemra {

// Adds the class MeterFilter (the per-frame work of kemra.levels.Meter) to `module`.
void bind_level_meter(pybind11::module_& module);

}  // namespace kemra
