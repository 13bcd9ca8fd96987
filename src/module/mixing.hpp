// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstddef>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace kemra {

using Samples = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;

// y = a + n x g over `count` samples, with g setting the noise snr_db below the audio by RMS (both
// mean squares summed in double, g rounded to float); false, with nothing written, when either
// has no level to set it by. y may be a. Needs no interpreter.
bool mix_at_snr(const float* a, const float* n, float* y, std::size_t count, double snr_db);

// Throws ValueError unless both are (frames, channels) arrays of one shape.
void check_same_shape(const Samples& audio, const Samples& noise);

// Adds add_at_snr (background noise mixed at a signal-to-noise ratio) to `module`.
void bind_mixing(pybind11::module_& module);

}  // namespace kemra
