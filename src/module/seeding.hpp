// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <pybind11/pybind11.h>

namespace kemra {

// Adds pcg64_seeded (the state NumPy's PCG64 takes from a SeedSequence of two whole numbers) to
// `module`.
void bind_seeding(pybind11::module_& module);

}  // namespace kemra
