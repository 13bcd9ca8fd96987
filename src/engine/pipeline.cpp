/*
 * Checks that the input is a two-dimensional buffer and copies it into a fresh row-major float32
 * array. It then builds one effect per spec through make_effect and runs each effect's process
 * over the whole copy, in list order, with the interpreter lock released. Every spec is built
 * before any sample is processed, so a bad spec throws before any work is done. The list is read
 * by index, taking a strong reference each time, because reading one spec may run Python code that
 * changes the list.
 */
#include "engine/pipeline.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "engine/effect.hpp"
#include "engine/spec_reading.hpp"

namespace py = pybind11;

namespace kemra {
namespace {

// A strong reference to specs[index]. Python code run while reading an earlier spec may have
// shortened the list; reading past its current end would touch freed storage.
py::object spec_at(const py::list& specs, Py_ssize_t index) {
    // This gives a new reference, or null with an IndexError set when the index is past the list's
    // current end; the error is cleared so that only the C++ exception propagates.
    PyObject* item = PyList_GetItemRef(specs.ptr(), index);
    if (item == nullptr) {
        PyErr_Clear();
        throw std::runtime_error("The specs list was shortened while it was being read.");
    }
    // Stealing takes over that new reference, so it is released exactly once, when the returned
    // object dies.
    return py::reinterpret_steal<py::object>(item);
}

}  // namespace

py::array_t<float> process_pipeline(const InputArray& input, std::int32_t sample_rate,
                                    const py::list& specs, std::uint64_t block_size,
                                    std::uint32_t workers) {
    if (input.ndim() != 2) {
        throw std::runtime_error("Audio buffers must have exactly 2 dimensions: (frames, channels).");
    }
    if (sample_rate <= 0) {
        throw std::runtime_error("sample_rate must be positive.");
    }
    const py::ssize_t frame_count = input.shape(0);
    const py::ssize_t channel_count = input.shape(1);
    if (channel_count <= 0) {
        throw std::runtime_error("Audio buffers must have at least one channel.");
    }
    if (channel_count > INT32_MAX) {
        throw std::length_error("Audio buffers may have at most 2147483647 channels.");
    }
    const auto frames = static_cast<std::uint64_t>(frame_count);
    const auto channels = static_cast<std::int32_t>(channel_count);
    // A block size of 0 means the default of 2048 frames; a worker count of 0 means one worker.
    if (block_size == 0) {
        block_size = 2048;
    }
    if (workers == 0) {
        workers = 1;
    }

    // The strides give the interleaved layout effects expect: with 2 channels, a frame is 8 bytes
    // apart and a channel 4.
    py::array_t<float> output({frame_count, channel_count},
                              {channel_count * static_cast<py::ssize_t>(sizeof(float)),
                               static_cast<py::ssize_t>(sizeof(float))});
    const py::buffer_info source = input.request();
    const py::buffer_info target = output.request(true);
    float* data = static_cast<float*>(target.ptr);
    // input.size() counts elements, and the forcecast c_style input is contiguous, so one copy
    // covers the whole buffer.
    if (frames != 0) {
        std::memcpy(data, source.ptr, static_cast<std::size_t>(input.size()) * sizeof(float));
    }

    // The size is read once; if the list later shrinks, spec_at throws instead of reading past its
    // end.
    const Py_ssize_t spec_count = PyList_GET_SIZE(specs.ptr());
    EffectChain chain;
    chain.reserve(static_cast<std::size_t>(spec_count));

    const float rate = static_cast<float>(sample_rate);
    // This uses the same formula as make_context: at 44100 Hz the ceiling is 22005.9.
    const EffectContext context{rate, channels, std::max(0.499f * rate, 5.0f)};
    for (Py_ssize_t i = 0; i < spec_count; ++i) {
        const py::object spec = spec_at(specs, i);
        chain.push_back(make_effect(spec, context));
    }

    {
        // Only the processing runs unlocked; building the effects read Python objects and needed
        // the lock.
        py::gil_scoped_release unlocked;
        for (const auto& effect : chain) {
            effect->process(data, frames, channels, block_size, workers);
        }
    }
    // The effects are destroyed here, with the lock held again, before the array is returned.
    chain.clear();
    return output;
}

}  // namespace kemra
