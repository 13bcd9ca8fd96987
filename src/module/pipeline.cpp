// SPDX-License-Identifier: BSD-3-Clause
#include "module/pipeline.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "engine/chain.hpp"
#include "memory/allocation.hpp"
#include "module/interruptible.hpp"
#include "module/spec_reading.hpp"

namespace py = pybind11;

namespace kemra {
namespace {

// A strong reference to specs[index]. Python code run while reading an earlier spec may have
// shortened the list; reading past its current end would touch freed storage.
py::object spec_at(const py::list& specs, Py_ssize_t index) {
    PyObject* item = PyList_GetItemRef(specs.ptr(), index);
    if (item == nullptr) {
        PyErr_Clear();
        throw std::runtime_error("The specs list was shortened while it was being read.");
    }
    return py::reinterpret_steal<py::object>(item);
}

// Whether reading `specs` could run Python code: only a value other than a plain number, string,
// None or numeric NumPy array (a __float__, a dict subclass's lookup, an object array's elements)
// can, and only such code could change or free the caller's input before the walk reads it.
bool reading_may_run_python(const py::list& specs) {
    if (!PyList_CheckExact(specs.ptr())) {
        return true;
    }
    const auto& numpy = py::detail::npy_api::get();
    for (py::handle item : specs) {
        if (!PyDict_CheckExact(item.ptr())) {
            return true;
        }
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t position = 0;
        while (PyDict_Next(item.ptr(), &position, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) {
                return true;
            }
            if (PyFloat_CheckExact(value) || PyLong_CheckExact(value) || PyBool_Check(value) ||
                PyUnicode_CheckExact(value) || value == Py_None) {
                continue;
            }
            if (Py_TYPE(value) == numpy.PyArray_Type_) {
                const char kind = py::reinterpret_borrow<py::array>(value).dtype().kind();
                if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') {
                    continue;
                }
            }
            return true;
        }
    }
    return false;
}

}  // namespace

void check_buffer_dimensions(const InputArray& input) {
    if (input.ndim() != 2) {
        throw std::runtime_error("Audio buffers must have exactly 2 dimensions: (frames, channels).");
    }
}

void check_sample_rate(std::int32_t sample_rate) {
    if (sample_rate <= 0) {
        throw std::runtime_error("sample_rate must be positive.");
    }
}

std::int32_t check_channel_count(py::ssize_t channel_count) {
    if (channel_count <= 0) {
        throw std::runtime_error("Audio buffers must have at least one channel.");
    }
    if (channel_count > INT32_MAX) {
        throw std::length_error("Audio buffers may have at most 2147483647 channels.");
    }
    return static_cast<std::int32_t>(channel_count);
}

void build_chain(EffectChain& chain, const py::list& specs, const EffectContext& context,
                 std::uint64_t output_bytes, const StopWatch& watch) {
    const Py_ssize_t spec_count = PyList_GET_SIZE(specs.ptr());
    chain.reserve(static_cast<std::size_t>(spec_count));
    // The state of the whole chain must fit together, against one reading of the memory left.
    MemoryBudget budget;
    // The output array is allocated but not yet written, so the kernel's figures miss it.
    budget.reserve(output_bytes, "the output buffer");
    for (Py_ssize_t i = 0; i < spec_count; ++i) {
        if (i % kSpecsPerStopCheck == kSpecsPerStopCheck - 1) {
            watch.check();
        }
        const py::object spec = spec_at(specs, i);
        chain.push_back(make_effect(spec, context));
    }
}

WalkSettings walk_settings(std::uint64_t block_size, std::uint32_t workers) {
    WalkSettings settings;
    settings.block_size = block_size == 0 ? 2048 : block_size;
    settings.workers = workers == 0 ? 1 : workers;
    return settings;
}

py::array_t<float> new_buffer(py::ssize_t frames, py::ssize_t channels) {
    return py::array_t<float>({frames, channels}, {channels * static_cast<py::ssize_t>(sizeof(float)),
                                                   static_cast<py::ssize_t>(sizeof(float))});
}

py::array_t<float> process_pipeline(const InputArray& input, std::int32_t sample_rate, const py::list& specs,
                                    std::uint64_t block_size, std::uint32_t workers) {
    return process_with_walk(input, sample_rate, specs, walk_settings(block_size, workers));
}

py::array_t<float> process_with_walk(const InputArray& input, std::int32_t sample_rate, const py::list& specs,
                                     const WalkSettings& settings) {
    check_buffer_dimensions(input);
    check_sample_rate(sample_rate);
    const py::ssize_t frame_count = input.shape(0);
    const py::ssize_t channel_count = input.shape(1);
    const std::int32_t channels = check_channel_count(channel_count);
    const auto frames = static_cast<std::uint64_t>(frame_count);

    const std::uint64_t input_floats = frames * static_cast<std::uint64_t>(channels);
    // When reading the specs could run Python code, which may change or free the caller's array
    // (and the walk runs with the interpreter lock released), the input is copied in first and
    // walked in place. Otherwise the first effect's pass copies it in as it goes, where it can,
    // which saves a pass over memory.
    const bool copy_first = reading_may_run_python(specs);
    py::array_t<float> output;
    if (copy_first) {
        output = new_buffer(frame_count, channel_count);
        if (input_floats != 0) {
            std::memcpy(output.mutable_data(), input.data(), input_floats * sizeof(float));
        }
    }
    EffectChain chain;
    build_chain(chain, specs, make_context(sample_rate, channels), input_floats * sizeof(float));
    // A chain with latency lines its output up with the input: the walk goes on over `latency`
    // frames of silence after the input, and the result starts `latency` frames in, as a view of
    // that buffer. (Checked against overflow: the walk's frame count must stay representable.)
    const std::uint64_t latency = frames != 0 ? chain.latency() : 0;
    const std::uint64_t walked = frames + latency;
    if (walked < frames || walked > static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(float) /
                                        static_cast<std::uint64_t>(channels)) {
        throw std::length_error("The chain's latency makes the buffer too long to process.");
    }
    const float* source = copy_first ? output.data() : input.data();
    if (!copy_first || latency != 0) {
        py::array_t<float> walked_buffer = new_buffer(static_cast<py::ssize_t>(walked), channel_count);
        if (latency != 0) {
            float* longer = walked_buffer.mutable_data();
            std::memcpy(longer, source, input_floats * sizeof(float));
            std::memset(longer + input_floats, 0,
                        latency * static_cast<std::uint64_t>(channels) * sizeof(float));
            source = longer;  // walked in place
        }
        output = std::move(walked_buffer);
    }
    float* data = output.mutable_data();
    // Nothing to walk, nothing to release the lock for: checking a chain builds each entry on an empty
    // buffer.
    if (frames != 0) {
        run_interruptibly([&](const std::atomic<bool>& stop) {
            WalkSettings walk = settings;
            walk.stop = &stop;
            chain.process(source, data, walked, channels, walk);
        });
    }
    chain.clear();
    if (latency == 0) {
        return output;
    }
    return output[py::slice(static_cast<py::ssize_t>(latency), static_cast<py::ssize_t>(walked), 1)]
        .cast<py::array_t<float>>();
}

}  // namespace kemra
