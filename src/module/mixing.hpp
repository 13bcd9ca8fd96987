// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace kemra {

using Samples = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;

// Throws ValueError unless both are (frames, channels) arrays of one shape.
void check_same_shape(const Samples& audio, const Samples& noise);

// Adds add_at_snr (background noise mixed at a signal-to-noise ratio) to `module`.
void bind_mixing(pybind11::module_& module);

}  // namespace kemra
