// SPDX-License-Identifier: BSD-3-Clause
#include "module/level_meter_binding.hpp"

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "dsp/level_meter.hpp"
#include "module/pipeline.hpp"

namespace py = pybind11;

namespace kemra {
namespace {

// kemra.levels keeps the design of the loudness filter and the gating; this class is the part
// that touches every sample.
class MeterFilter {
public:
    // The filter is built only after the sections are normalised and the weights checked; their
    // count becomes the channel count.
    MeterFilter(const std::vector<std::array<double, 6>>& sos, std::vector<double> channel_weights)
        : filter_(sections(sos), checked_weights(std::move(channel_weights))) {}

    // Returns a (readings, frames) float64 array together with the number of non-finite samples
    // the filter met.
    py::tuple process(const InputArray& chunk) {
        check_buffer_dimensions(chunk);
        if (static_cast<std::size_t>(chunk.shape(1)) != filter_.channels()) {
            throw py::value_error("The chunk has " + std::to_string(chunk.shape(1)) +
                                  " channels; the meter was built for " + std::to_string(filter_.channels()) +
                                  ".");
        }
        // The filter state would be shared by concurrent calls because the lock is released below.
        // busy_ is tested and set while the interpreter lock is held, so only one thread can get
        // past it.
        if (busy_) {
            throw std::runtime_error("The meter is already measuring audio in another thread.");
        }
        const auto frames = static_cast<std::size_t>(chunk.shape(0));
        // Allocated while the lock is still held, because creating a Python array needs it.
        py::array_t<double> out(
            {static_cast<py::ssize_t>(dsp::LevelMeterFilter::readings), static_cast<py::ssize_t>(frames)});
        busy_ = true;  // nothing below throws, so it is always cleared
        const float* source = chunk.data();
        double* target = out.mutable_data();
        std::uint64_t nonfinite = 0;
        {
            // Only the filtering runs unlocked; chunk and out stay referenced by this frame
            // throughout.
            const Unlocked unlocked;
            nonfinite = filter_.process(source, frames, target);
        }
        busy_ = false;
        return py::make_tuple(std::move(out), nonfinite);
    }

    double tail_true_peak() const { return filter_.tail_true_peak(); }
    std::size_t channels() const { return filter_.channels(); }

private:
    // Each row is laid out as b0 b1 b2 a0 a1 a2; every coefficient is divided by a0 so the stored
    // section has a0 = 1, e.g. a0 = 2 and b0 = 1 gives 0.5.
    static std::array<dsp::LevelMeterFilter::Section, 2> sections(
        const std::vector<std::array<double, 6>>& sos) {
        if (sos.size() != 2) {
            throw py::value_error("The loudness filter must be two second-order sections.");
        }
        std::array<dsp::LevelMeterFilter::Section, 2> result{};
        for (std::size_t i = 0; i < 2; ++i) {
            const auto& s = sos[i];
            // Written as !(a0 != 0) so that NaN is rejected too; the finiteness test rejects
            // infinities.
            if (!(s[3] != 0.0) || !std::isfinite(s[3])) {
                throw py::value_error("A section's a0 must be finite and non-zero.");
            }
            result[i] = {s[0] / s[3], s[1] / s[3], s[2] / s[3], s[4] / s[3], s[5] / s[3]};
        }
        return result;
    }

    // The number of weights sets the channel count, so it goes through check_channel_count before
    // the filter is built.
    static std::vector<double> checked_weights(std::vector<double> weights) {
        check_channel_count(static_cast<py::ssize_t>(weights.size()));
        return weights;
    }

    dsp::LevelMeterFilter filter_;
    bool busy_ = false;
};

}  // namespace

void bind_level_meter(py::module_& module) {
    py::class_<MeterFilter>(module, "MeterFilter")
        .def(py::init<const std::vector<std::array<double, 6>>&, std::vector<double>>(), py::arg("sos"),
             py::arg("channel_weights"))
        .def("process", &MeterFilter::process, py::arg("chunk"))
        .def("tail_true_peak", &MeterFilter::tail_true_peak)
        .def_property_readonly("channels", &MeterFilter::channels);
}

}  // namespace kemra
