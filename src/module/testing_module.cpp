// SPDX-License-Identifier: BSD-3-Clause
#include <cstdint>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "dsp/library_math.hpp"
#include "effects/registry.hpp"
#include "engine/chain.hpp"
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
    Many(values.data(), out.mutable_data(), static_cast<std::uint64_t>(values.size()));
    return out;
}

Floats powf_hook(const Floats& bases, float exponent) {
    Floats out(bases.size());
    dsp::library_powf_many(bases.data(), exponent, out.mutable_data(), static_cast<std::uint64_t>(bases.size()));
    return out;
}

py::tuple sincosf_hook(const Floats& angles) {
    Floats sines(angles.size());
    Floats cosines(angles.size());
    dsp::library_sincosf_many(angles.data(), sines.mutable_data(), cosines.mutable_data(),
                              static_cast<std::uint64_t>(angles.size()));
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
                                   std::uint64_t chunk_frames, std::uint64_t block_size, std::uint32_t workers) {
    WalkSettings settings = walk_settings(block_size, workers);
    settings.chunk_frames = chunk_frames;
    return process_with_walk(input, sample_rate, specs, settings);
}

}  // namespace
}  // namespace kemra

PYBIND11_MODULE(_kemra_testing, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Private hooks into Kemra's native core for its tests and benchmarks; not part of the package.";
    m.def("effect_table", &kemra::effect_table,
          "Every type the core serves, in registry order, with the keys its builder reads in reading "
          "order: [(name, [(key, default, 'float' or 'int'), ...]), ...].");
    m.def("process_chunked", &kemra::process_chunked, py::arg("input"), py::arg("sample_rate"),
          py::arg("specs"), py::arg("chunk_frames"), py::arg("block_size") = static_cast<std::uint64_t>(2048),
          py::arg("workers") = static_cast<std::uint32_t>(1),
          "process_pipeline walking the buffer in chunks of chunk_frames frames (0: automatic).");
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
}
