// SPDX-License-Identifier: BSD-3-Clause
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "module/pipeline.hpp"

#if PY_VERSION_HEX < 0x030D0000 || PY_VERSION_HEX >= 0x030E0000
#error "_kemra_core targets CPython 3.13 only"
#endif

namespace py = pybind11;

// The binding checks at import that the running interpreter is the 3.13 it was compiled for,
// and declares that it cannot be loaded into sub-interpreters.
PYBIND11_MODULE(_kemra_core, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Native DSP core for Kemra.";
    m.def("process_pipeline", &kemra::process_pipeline, py::arg("input"), py::arg("sample_rate"),
          py::arg("specs"), py::arg("block_size") = static_cast<std::uint64_t>(2048),
          py::arg("workers") = static_cast<std::uint32_t>(1));
}
