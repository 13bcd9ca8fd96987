// SPDX-License-Identifier: BSD-3-Clause
#include <algorithm>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "dsp/fft.hpp"
#include "dsp/library_math.hpp"
#include "effects/registry.hpp"
#include "effects/rooms/convolution.hpp"
#include "engine/chain.hpp"
#include "engine/cost_window.hpp"
#include "engine/effect.hpp"
#include "engine/effect_spec.hpp"
#include "module/pipeline.hpp"

#if PY_VERSION_HEX < 0x030D0000 || PY_VERSION_HEX >= 0x030E0000
#error "_kemra_testing targets CPython 3.13 only"
#endif

// Hooks into the core for tests, benchmarks and diagnostics, kept out of the modules the package
// uses so that their surface is only what the package offers. Built from the same core, so what
// these see is what _kemra_core and _kemra_stream run.

namespace py = pybind11;

namespace kemra {
namespace {

// A spec that has no keys and notes each key a builder reads, with its default and kind, in
// reading order: what the core itself says about a type's parameters.
class KeyRecorder final : public EffectSpec {
public:
    float read_float(const char* key, float default_value) override {
        keys_.append(py::make_tuple(key, default_value, "float"));
        return default_value;
    }
    std::int32_t read_int(const char* key, std::int32_t default_value) override {
        keys_.append(py::make_tuple(key, default_value, "int"));
        return default_value;
    }
    // A block of samples has no number for a default: None, and the builder's own default.
    bool read_samples(const char* key, SampleBlock& /*block*/) override {
        keys_.append(py::make_tuple(key, py::none(), "samples"));
        return false;
    }
    py::list keys() const { return keys_; }

private:
    py::list keys_;
};

// Every served type in registry order, each as (name, [(key, default, kind), ...]).
py::list effect_table() {
    py::list table;
    const EffectContext context = make_context(48000, 2);
    for (const EffectType& type : effect_types()) {
        KeyRecorder recorder;
        type.build(recorder, context);
        table.append(py::make_tuple(std::string(type.name), recorder.keys()));
    }
    return table;
}

using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;

// A batched one-argument library function over a 1-D array.
template <void (*Many)(const float*, float*, std::uint64_t)>
Floats unary_hook(const Floats& values) {
    Floats out(values.size());
    in_cost_window(
        [&] { Many(values.data(), out.mutable_data(), static_cast<std::uint64_t>(values.size())); });
    return out;
}

Floats powf_hook(const Floats& bases, float exponent) {
    Floats out(bases.size());
    in_cost_window([&] {
        dsp::library_powf_many(bases.data(), exponent, out.mutable_data(),
                               static_cast<std::uint64_t>(bases.size()));
    });
    return out;
}

py::tuple sincosf_hook(const Floats& angles) {
    Floats sines(angles.size());
    Floats cosines(angles.size());
    in_cost_window([&] {
        dsp::library_sincosf_many(angles.data(), sines.mutable_data(), cosines.mutable_data(),
                                  static_cast<std::uint64_t>(angles.size()));
    });
    return py::make_tuple(sines, cosines);
}

py::dict library_math_vectorised() {
    py::dict vectorised;
    vectorised["powf"] = dsp::library_powf_is_vectorised();
    vectorised["sinf"] = dsp::library_sinf_is_vectorised();
    vectorised["sincosf"] = dsp::library_sincosf_is_vectorised();
    vectorised["tanhf"] = dsp::library_tanhf_is_vectorised();
    vectorised["tanf"] = dsp::library_tanf_is_vectorised();
    // The C library whose bits these are, and which of its variants of powf, sinf and sincosf it
    // uses here ("fused", "unfused" or "unknown").
    vectorised["libc"] = dsp::c_library_name();
    vectorised["libc_version"] = dsp::c_library_version();
    switch (dsp::library_variant()) {
        case dsp::LibraryVariant::kFused: vectorised["variant"] = "fused"; break;
        case dsp::LibraryVariant::kUnfused: vectorised["variant"] = "unfused"; break;
        case dsp::LibraryVariant::kUnknown: vectorised["variant"] = "unknown"; break;
    }
    return vectorised;
}

// process_pipeline with a chosen chunk size (0: automatic); a chunk as long as the buffer gives
// the order of one effect over the whole buffer at a time.
py::array_t<float> process_chunked(const InputArray& input, std::int32_t sample_rate, const py::list& specs,
                                   std::uint64_t chunk_frames, std::uint64_t block_size,
                                   std::uint32_t workers) {
    WalkSettings settings = walk_settings(block_size, workers);
    settings.chunk_frames = chunk_frames;
    return process_with_walk(input, sample_rate, specs, settings);
}

// The walk of `specs` over a copy of `input`, in place, with the default block size and one
// worker, inside the cost window (engine/cost_window.hpp). The chain is built, walked once over
// another copy and reset first, outside the window, so that what is set up on first use (the
// library functions' start-up check, shared transforms) is not counted. No stop is watched, so the
// walk never looks at the clock or takes the interpreter lock: its instruction count repeats
// exactly. Returns the counted walk's output (a chain's latency is not lined up).
py::array_t<float> walk_cost(const InputArray& input, std::int32_t sample_rate, const py::list& specs) {
    check_buffer_dimensions(input);
    check_sample_rate(sample_rate);
    const std::int32_t channels = check_channel_count(input.shape(1));
    const auto frames = static_cast<std::uint64_t>(input.shape(0));
    const auto count = static_cast<std::size_t>(input.size());
    EffectChain chain;
    build_chain(chain, specs, make_context(sample_rate, channels));
    const WalkSettings settings = walk_settings(0, 1);
    std::vector<float> warm(input.data(), input.data() + count);
    chain.process(warm.data(), frames, channels, settings);
    chain.reset();
    py::array_t<float> output = new_buffer(input.shape(0), input.shape(1));
    float* data = output.mutable_data();
    std::copy(input.data(), input.data() + count, data);
    {
        py::gil_scoped_release unlocked;
        in_cost_window([&] { chain.process(data, frames, channels, settings); });
    }
    chain.clear();
    return output;
}

dsp::FftPath fft_path(const std::string& name) {
    if (name == "auto") {
        return dsp::FftPath::kAuto;
    }
    if (name == "baseline") {
        return dsp::FftPath::kBaseline;
    }
    if (name == "avx2") {
        if (!dsp::fft_avx2_available()) {
            throw std::runtime_error("this processor has no AVX2");
        }
        return dsp::FftPath::kAvx2;
    }
    throw std::invalid_argument("path must be 'auto', 'avx2' or 'baseline', not '" + name + "'");
}

using Spectra = py::array_t<std::complex<float>, py::array::c_style | py::array::forcecast>;

// The transforms of one size over the rows of a 1-D or 2-D array (the last axis is the
// transform's), with the plan and scratch made once. `out`, when given, must be a C-contiguous
// array of the result's shape and type, and is returned.
class FftHook {
public:
    explicit FftHook(std::uint32_t n) : plan_(n), scratch_(plan_.scratch_floats()) {}

    std::uint32_t size() const { return plan_.size(); }

    py::array forward(const Floats& x, const std::string& path, py::object out) {
        const py::ssize_t rows = check_rows(x, plan_.size(), "x");
        py::array_t<std::complex<float>> result = output<std::complex<float>>(x, plan_.size() / 2 + 1, out);
        const dsp::FftPath chosen = fft_path(path);
        auto* spectra = reinterpret_cast<float*>(result.mutable_data());
        in_cost_window([&] {
            for (py::ssize_t r = 0; r < rows; ++r) {
                plan_.forward(x.data() + r * plan_.size(),
                              spectra + r * static_cast<py::ssize_t>(plan_.spectrum_floats()),
                              scratch_.data(), chosen);
            }
        });
        return std::move(result);
    }

    py::array inverse(const Spectra& spectra, const std::string& path, py::object out) {
        const py::ssize_t rows = check_rows(spectra, plan_.size() / 2 + 1, "spectrum");
        py::array_t<float> result = output<float>(spectra, plan_.size(), out);
        const dsp::FftPath chosen = fft_path(path);
        const auto* in = reinterpret_cast<const float*>(spectra.data());
        float* target = result.mutable_data();
        in_cost_window([&] {
            for (py::ssize_t r = 0; r < rows; ++r) {
                plan_.inverse(in + r * static_cast<py::ssize_t>(plan_.spectrum_floats()),
                              target + r * plan_.size(), scratch_.data(), chosen);
            }
        });
        return std::move(result);
    }

private:
    static py::ssize_t check_rows(const py::array& a, std::uint32_t length, const char* what) {
        if ((a.ndim() != 1 && a.ndim() != 2) || a.shape(a.ndim() - 1) != static_cast<py::ssize_t>(length)) {
            throw std::invalid_argument(std::string(what) + " must have shape (" + std::to_string(length) +
                                        ",) or (rows, " + std::to_string(length) + ")");
        }
        return a.ndim() == 1 ? 1 : a.shape(0);
    }

    template <class T>
    static py::array_t<T> output(const py::array& in, std::uint32_t length, const py::object& out) {
        std::vector<py::ssize_t> shape(in.shape(), in.shape() + in.ndim());
        shape.back() = length;
        if (out.is_none()) {
            return py::array_t<T>(shape);
        }
        auto given = py::reinterpret_borrow<py::array>(out);
        if (!py::isinstance<py::array_t<T, py::array::c_style>>(given) || given.ndim() != in.ndim() ||
            !std::equal(shape.begin(), shape.end(), given.shape()) || !given.writeable()) {
            throw std::invalid_argument(
                "out must be a writable C-contiguous array of the result's shape and type");
        }
        return py::reinterpret_borrow<py::array_t<T>>(given);
    }

    dsp::FftPlan plan_;
    std::vector<float> scratch_;
};

}  // namespace
}  // namespace kemra

PYBIND11_MODULE(_kemra_testing, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Private hooks into Kemra's native core for its tests and benchmarks; not part of the package.";
    m.def("effect_table", &kemra::effect_table,
          "Every type the core serves, in registry order, with the keys its builder reads in reading "
          "order: [(name, [(key, default, 'float', 'int' or 'samples'), ...]), ...] (a samples key's default "
          "is None).");
    m.def("process_chunked", &kemra::process_chunked, py::arg("input"), py::arg("sample_rate"),
          py::arg("specs"), py::arg("chunk_frames"), py::arg("block_size") = static_cast<std::uint64_t>(2048),
          py::arg("workers") = static_cast<std::uint32_t>(1),
          "process_pipeline walking the buffer in chunks of chunk_frames frames (0: automatic).");
    m.def(
        "walk_cost", &kemra::walk_cost, py::arg("input"), py::arg("sample_rate"), py::arg("specs"),
        "The walk of specs over a copy of input (one worker, default blocks) with only the walk itself "
        "inside the cost window, after a first walk and a reset; returns its output, latency not lined up.");
    // The batched library functions the effects use, over a 1-D float32 array, and whether each
    // runs lane-wise here, with the C library they reproduce.
    m.def("library_powf", &kemra::powf_hook, py::arg("bases"), py::arg("exponent"));
    m.def("library_sinf", &kemra::unary_hook<kemra::dsp::library_sinf_many>, py::arg("angles"));
    m.def("library_sincosf", &kemra::sincosf_hook, py::arg("angles"));
    m.def("library_tanhf", &kemra::unary_hook<kemra::dsp::library_tanhf_many>, py::arg("values"));
    m.def("library_tanf", &kemra::unary_hook<kemra::dsp::library_tanf_many>, py::arg("angles"));
    m.def("library_math_vectorised", &kemra::library_math_vectorised,
          "Which library functions run lane-wise here, and the C library (name, version, variant) "
          "whose bits they reproduce.");
    // The real FFT building block: spectra of N/2 + 1 bins (numpy.fft.rfft's layout and scaling),
    // the inverse scaled by 1/N (numpy.fft.irfft's); path "auto", "avx2" or "baseline".
    py::class_<kemra::FftHook>(m, "FftPlan")
        .def(py::init<std::uint32_t>(), py::arg("n"))
        .def_property_readonly("size", &kemra::FftHook::size)
        .def("forward", &kemra::FftHook::forward, py::arg("x"), py::arg("path") = "auto",
             py::arg("out") = py::none())
        .def("inverse", &kemra::FftHook::inverse, py::arg("spectrum"), py::arg("path") = "auto",
             py::arg("out") = py::none());
    m.def(
        "transform_cache_counts",
        [] {
            const kemra::TransformCacheCounts counts = kemra::transform_cache_counts();
            return py::make_tuple(counts.hits, counts.misses);
        },
        "(hits, misses) of the convolution's cache of transformed responses since the process started: one "
        "count for every module, which all use the one core library.");
    m.def(
        "fft_auto_path", [] { return kemra::dsp::fft_avx2_available() ? "avx2" : "baseline"; },
        "The path FftPlan takes for path='auto' on this processor: 'avx2' or 'baseline'.");
}
