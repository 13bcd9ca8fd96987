// SPDX-License-Identifier: BSD-3-Clause
#include "module/seeding.hpp"

#include <cstdint>

#include "augment/seeding.hpp"

namespace py = pybind11;

namespace kemra {

// Registers one function on the module: the core's Pcg64State goes to Python as four 64-bit
// integers, so each 128-bit value is rebuilt there as high * 2**64 + low.
void bind_seeding(py::module_& module) {
    // The std::uint64_t casters refuse a negative or oversized Python int before pcg64_seeded
    // runs.
    module.def(
        "pcg64_seeded",
        [](std::uint64_t a, std::uint64_t b) {
            const Pcg64State seeded = pcg64_seeded(a, b);
            return py::make_tuple(seeded.state_high, seeded.state_low, seeded.inc_high, seeded.inc_low);
        },
        py::arg("a"), py::arg("b"),
        "The state of numpy.random.PCG64(numpy.random.SeedSequence([a, b])), for a and b below 2**64: "
        "(state >> 64, state & (2**64 - 1), inc >> 64, inc & (2**64 - 1)).");
}

}  // namespace kemra
