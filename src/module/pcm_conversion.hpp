// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <pybind11/pybind11.h>

namespace kemra {

// Adds pcm_to_float and float_to_pcm (the file layer's integer sample conversions) to `module`.
void bind_pcm_conversion(pybind11::module_& module);

}  // namespace kemra
