// SPDX-License-Identifier: BSD-3-Clause
#include "module/mixing.hpp"

#include <cstddef>

#include <pybind11/numpy.h>

#include "augment/mixing.hpp"
#include "module/interruptible.hpp"

namespace py = pybind11;

namespace kemra {

void check_same_shape(const Samples& audio, const Samples& noise) {
    if (audio.ndim() != 2 || noise.ndim() != 2 || audio.shape(0) != noise.shape(0) ||
        audio.shape(1) != noise.shape(1)) {
        throw py::value_error("audio and noise must be (frames, channels) arrays of the same shape.");
    }
}

namespace {

// audio + noise x g, with g setting the noise snr_db below the audio by RMS; None when either has
// no level to set it by. One pass each for the two levels and one for the sum, the interpreter
// unlocked throughout: this runs beside other clips' effects on the threads of a map.
py::object add_at_snr(const Samples& audio, const Samples& noise, double snr_db) {
    check_same_shape(audio, noise);
    const auto count = static_cast<std::size_t>(audio.size());
    Samples out({audio.shape(0), audio.shape(1)});
    bool mixed = false;
    {
        const Unlocked unlocked;
        mixed = mix_at_snr(audio.data(), noise.data(), out.mutable_data(), count, snr_db);
    }
    return mixed ? py::object(std::move(out)) : py::object(py::none());
}

}  // namespace

void bind_mixing(py::module_& module) {
    module.def("add_at_snr", &add_at_snr, py::arg("audio"), py::arg("noise"), py::arg("snr_db"),
               "audio + noise x gain (float32 (frames, channels) arrays of one shape), the gain setting the "
               "noise's RMS level snr_db below the audio's; None when either is silent or not finite.");
}

}  // namespace kemra
