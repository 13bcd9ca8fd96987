// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <pybind11/pybind11.h>

namespace kemra {

// Adds to `module` what the augmentation runs in the core beside the effect types: add_at_snr
// (background noise mixed at a signal-to-noise ratio) and run_plans (many clips' chains, masks
// and noises in one call).
void bind_mixing(pybind11::module_& module);

}  // namespace kemra
