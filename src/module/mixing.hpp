// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <pybind11/pybind11.h>

namespace kemra {

// Adds add_at_snr (the augmentation's background noise, mixed at a signal-to-noise ratio) to
// `module`.
void bind_mixing(pybind11::module_& module);

}  // namespace kemra
