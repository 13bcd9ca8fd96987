// SPDX-License-Identifier: BSD-3-Clause
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "effects/rooms/convolution.hpp"
#include "engine/chain.hpp"
#include "engine/effect_spec.hpp"
#include "engine/worker_team.hpp"
#include "memory/allocation.hpp"
#include "module/interruptible.hpp"
#include "module/level_meter_binding.hpp"
#include "module/mixing.hpp"
#include "module/pcm_conversion.hpp"
#include "module/pipeline.hpp"
#include "module/plans.hpp"
#include "module/seeding.hpp"
#include "module/spec_reading.hpp"

#if PY_VERSION_HEX < 0x030D0000 || PY_VERSION_HEX >= 0x030E0000
#error "_kemra_stream targets CPython 3.13 only"
#endif

namespace py = pybind11;

namespace kemra {
namespace {

// Where a call with `out` walks before its frames go into `out`: one buffer per thread, shared by
// every chain called on it and grown to the longest such call, so a loop over many streams (a
// chain a file) reuses its pages instead of faulting in fresh ones. A call made while the
// thread's buffer is in use (from a stop object's is_set(), say) walks in a buffer of its own.
struct WalkBuffer {
    std::vector<float> storage;
    bool busy = false;

    class Use {
    public:
        Use() = default;
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        ~Use() {
            if (shared_ != nullptr) {
                shared_->busy = false;
            }
        }

        float* floats(std::uint64_t count) {
            static thread_local WalkBuffer thread_buffer;
            std::vector<float>* storage = &own_;
            if (!thread_buffer.busy) {
                shared_ = &thread_buffer;
                shared_->busy = true;
                storage = &shared_->storage;
            }
            if (storage->size() < count) {
                storage->resize(static_cast<std::size_t>(count));
            }
            return storage->data();
        }

    private:
        WalkBuffer* shared_ = nullptr;
        std::vector<float> own_;
    };
};

// A chain built once and fed audio in chunks of any length. Effects keep their state between
// chunks, so the concatenated outputs equal one process_pipeline call over the whole signal.
// Effects that decide once per block need the block grid of that call: for a chain holding one,
// frames are passed on in whole blocks and an incomplete block is held back until more audio
// arrives or flush() ends the stream. A chain with latency (effects that look ahead or work in
// partitions) gives nothing for its first `latency` frames; flush() walks that many frames of
// silence after the stream, so the outputs line up with the inputs frame for frame.
//
// Building and each call look for a request to stop: Ctrl-C on the main thread, and from any
// thread the `stop` event given (a threading.Event or anything with is_set()), within about 20 ms
// even inside one long chunk. A stopped call raises (KeyboardInterrupt, or Stopped for the event)
// in the thread that made it, and the stream then needs reset().
class StreamChain {
public:
    StreamChain(const py::list& specs, std::int32_t sample_rate, py::ssize_t channels,
                std::uint64_t block_size, std::uint32_t workers, const py::object& stop)
        : sample_rate_(sample_rate), settings_(walk_settings(block_size, workers)), watch_(stop) {
        check_sample_rate(sample_rate);
        channels_ = check_channel_count(channels);
        build_chain(chain_, specs, make_context(sample_rate_, channels_), 0, watch_);
        holds_back_ = chain_.follows_block_grid();
        latency_ = chain_.latency();
        to_drop_ = latency_;
        settings_.team = &team_;
        settings_.scratch = &scratch_;
        if (holds_back_) {
            // Room for an incomplete block, so that holding one back never allocates. A block
            // that could not be held in the memory available is refused here, with its size.
            const std::uint64_t frame_bytes = stride() * sizeof(float);
            const std::uint64_t most_frames = allocation_limit_bytes() / frame_bytes;
            if (settings_.block_size > most_frames) {
                throw py::value_error(
                    "block_size " + std::to_string(settings_.block_size) +
                    " is too large for this stream: it holds back up to one block of " +
                    std::to_string(channels_) + (channels_ == 1 ? " channel" : " channels") +
                    " for the effects that decide once per block, and at most " +
                    std::to_string(most_frames) + " frames fit in the memory available now.");
            }
            pending_.reserve(static_cast<std::size_t>(settings_.block_size * stride()));
            held_next_.reserve(pending_.capacity());
        }
    }

    // With `out`, the frames are written into the caller's array, which must have room for them,
    // and a view of its first rows is returned: a loop over a long stream can then reuse one
    // buffer instead of asking the allocator for fresh pages on every chunk.
    py::array process(const InputArray& chunk, const py::object& out) {
        check_buffer_dimensions(chunk);
        if (chunk.shape(1) != channels_) {
            throw py::value_error("The chunk has " + std::to_string(chunk.shape(1)) +
                                  " channels; the chain was built for " + std::to_string(channels_) + ".");
        }
        // Claimed before the stream's state is looked at: while another thread's call runs, the
        // stream looks interrupted, and that call must be left alone.
        claim();
        Release release(busy_);
        if (flushed_) {
            throw std::runtime_error("The chain has been flushed; call reset() to start a new stream.");
        }
        check_not_broken();
        // Asked before the chunk's samples are touched: is_set() is Python code, which may change
        // the chunk. From here on nothing runs Python code until the chunk is copied in.
        watch_.check_object();  // set before the call: the stream is left as it was
        const auto frames = static_cast<std::uint64_t>(chunk.shape(0));
        const auto* source = chunk.data();
        Destination into(out, source, frames * stride(), channels_);
        if (!holds_back_) {
            return run(source, frames, nullptr, 0, into);
        }
        // Pass on whole blocks only, the held-back frames first.
        const std::uint64_t total = held_frames() + frames;
        const std::uint64_t ready = total - total % settings_.block_size;
        if (ready == 0) {
            pending_.insert(pending_.end(), source, source + frames * stride());
            return into.given() ? into.write(nullptr, 0, channels_) : new_buffer(0, channels_);
        }
        const std::uint64_t taken = ready - held_frames();
        // The frames held back this time are copied out first: the stop object asked during the
        // walk is Python code, which may change the chunk.
        held_next_.assign(source + taken * stride(), source + frames * stride());
        py::array result = run(pending_.data(), held_frames(), source, taken, into);
        pending_.swap(held_next_);
        return result;
    }

    py::array flush() {
        claim();
        Release release(busy_);
        if (flushed_) {
            return new_buffer(0, channels_);
        }
        check_not_broken();
        watch_.check_object();
        // The silence that brings the frames still inside the effects out.
        Destination fresh;
        py::array out = run(pending_.data(), held_frames(), nullptr, latency_, fresh);
        pending_.clear();
        flushed_ = true;
        return out;
    }

    void reset() {
        claim();
        Release release(busy_);
        // The effects go back to their state when built, in the storage they hold: a reset
        // neither allocates nor can run out of memory, however long the lines.
        chain_.reset();
        pending_.clear();
        to_drop_ = latency_;
        flushed_ = false;
        broken_ = false;
    }

    std::int32_t sample_rate() const { return sample_rate_; }
    std::int32_t channels() const { return channels_; }
    std::uint64_t block_size() const { return settings_.block_size; }
    std::uint32_t workers() const { return settings_.workers; }
    // Frames taken in and not yet given out: an incomplete block held back, and the frames still
    // inside effects with latency. flush() gives exactly these.
    std::uint64_t pending_frames() const { return held_frames() + (latency_ - to_drop_); }
    std::uint64_t latency() const { return latency_; }

private:
    // Marks the chain busy for the length of one call; the flag is only touched with the
    // interpreter lock held, so two threads cannot both take it.
    struct Release {
        explicit Release(bool& flag) : flag_(flag) {}
        ~Release() { flag_ = false; }
        bool& flag_;
    };

    void check_not_broken() const {
        if (broken_) {
            throw std::runtime_error(
                "The chain was interrupted part-way through a chunk; call reset() to start a new stream.");
        }
    }

    void claim() {
        if (busy_) {
            throw std::runtime_error(
                "The chain is in use by another thread; a chain takes one call at a time.");
        }
        busy_ = true;
    }

    std::uint64_t stride() const { return static_cast<std::uint64_t>(channels_); }
    std::uint64_t held_frames() const { return pending_.size() / stride(); }

    // Where a call writes its frames: a new array, or rows of the caller's `out`.
    class Destination {
    public:
        Destination() = default;
        Destination(const py::object& out, const float* chunk, std::uint64_t chunk_floats,
                    std::int32_t channels) {
            if (out.is_none()) {
                return;
            }
            if (!py::isinstance<py::array>(out)) {
                throw py::type_error("out must be a numpy.ndarray, not " +
                                     std::string(py::str(py::type::of(out).attr("__name__"))));
            }
            array_ = py::reinterpret_borrow<py::array>(out);
            given_ = true;
            if (!array_.dtype().is(py::dtype::of<float>())) {
                throw py::type_error("out must hold float32, not " + std::string(py::str(array_.dtype())));
            }
            if (array_.ndim() != 2 || array_.shape(1) != channels) {
                throw py::value_error("out must have shape (frames, " + std::to_string(channels) + ")");
            }
            if ((array_.flags() & py::array::c_style) == 0 || !array_.writeable()) {
                throw py::value_error("out must be a writable C-contiguous array");
            }
            const auto* begin = static_cast<const float*>(array_.data());
            const auto* end = begin + array_.size();
            if (chunk_floats != 0 && begin < chunk + chunk_floats && chunk < end) {
                throw py::value_error("out must not share memory with the chunk");
            }
        }

        bool given() const { return given_; }

        // Throws unless the caller's array has room for `frames` rows.
        void check_room(std::uint64_t frames) const {
            if (given_ && frames > static_cast<std::uint64_t>(array_.shape(0))) {
                throw py::value_error("out has room for " + std::to_string(array_.shape(0)) +
                                      " frames; this call gives " + std::to_string(frames) +
                                      " (at most the chunk's frames plus pending_frames)");
            }
        }

        // Copies `frames` rows into the caller's array and returns them: the array itself when
        // they fill it, else a view of its first rows (made here, so no Python code runs).
        py::array write(const float* rows, std::uint64_t frames, std::int32_t channels) {
            check_room(frames);
            if (frames != 0) {
                auto* target = static_cast<float*>(array_.mutable_data());
                std::memcpy(target, rows, frames * static_cast<std::uint64_t>(channels) * sizeof(float));
            }
            if (frames == static_cast<std::uint64_t>(array_.shape(0))) {
                return array_;  // all of it: no view to make
            }
            return first_rows(array_, frames, channels);
        }

    private:
        py::array array_;  // (a default py::array is an empty array, not a null handle)
        bool given_ = false;
    };

    // A view of the first `frames` rows of a C-contiguous (frames, channels) float32 array.
    static py::array first_rows(const py::array& array, std::uint64_t frames, std::int32_t channels) {
        const auto row = static_cast<py::ssize_t>(channels) * static_cast<py::ssize_t>(sizeof(float));
        return py::array(py::dtype::of<float>(),
                         {static_cast<py::ssize_t>(frames), static_cast<py::ssize_t>(channels)},
                         {row, static_cast<py::ssize_t>(sizeof(float))}, array.data(), array);
    }

    // Copies `first` then `second` frames (silence when `second` is null) into storage of the
    // call's own and runs the chain over them; the first frames of a stream, which belong to the
    // time before it for a chain with latency, are then dropped. The caller holds the busy flag,
    // since the lock is released while the effects run, and has asked the stop object. No Python
    // code runs before both are copied in; the caller's `out` is written only once the walk is
    // over (a stop object asked during the walk could change it).
    py::array run(const float* first, std::uint64_t first_frames, const float* second,
                  std::uint64_t second_frames, Destination& into) {
        const std::uint64_t frames = first_frames + second_frames;
        into.check_room(frames);
        py::array fresh;
        float* data = nullptr;
        WalkBuffer::Use walk_buffer;
        if (into.given()) {
            data = walk_buffer.floats(frames * stride());
        } else {
            fresh = new_buffer(static_cast<py::ssize_t>(frames), channels_);
            data = static_cast<float*>(fresh.mutable_data());
        }
        if (first_frames != 0) {
            std::memcpy(data, first, first_frames * stride() * sizeof(float));
        }
        if (second_frames != 0) {
            float* tail = data + first_frames * stride();
            if (second != nullptr) {
                std::memcpy(tail, second, second_frames * stride() * sizeof(float));
            } else {
                std::memset(tail, 0, second_frames * stride() * sizeof(float));
            }
        }
        if (frames != 0) {
            // An interrupted walk leaves the effects part-way through a chunk: the stream cannot go on.
            broken_ = true;
            run_interruptibly(
                [&](const std::atomic<bool>& stop) {
                    WalkSettings walk = settings_;
                    walk.stop = &stop;
                    chain_.process(data, frames, channels_, walk);
                },
                watch_);
            broken_ = false;
        }
        // Only the stream's first calls drop frames.
        const std::uint64_t dropped = std::min(to_drop_, frames);
        to_drop_ -= dropped;
        const std::uint64_t kept = frames - dropped;
        if (into.given()) {
            return into.write(data + dropped * stride(), kept, channels_);
        }
        if (dropped == 0) {
            return fresh;
        }
        std::memmove(data, data + dropped * stride(), kept * stride() * sizeof(float));
        return first_rows(fresh, kept, channels_);
    }

    std::int32_t sample_rate_;
    std::int32_t channels_ = 0;
    WalkSettings settings_;
    StopWatch watch_;  // Ctrl-C on the main thread, and the `stop` event given, if any
    EffectChain chain_;
    WorkerTeam team_;      // threads for channel steps, started on the first call that needs them
    WalkScratch scratch_;  // where those calls plan their walks
    bool holds_back_ = false;
    std::uint64_t latency_ = 0;  // frames by which the chain's walk lags its input
    std::uint64_t to_drop_ = 0;  // of those, the ones the stream has still to drop from its start
    bool flushed_ = false;
    bool busy_ = false;
    bool broken_ = false;  // a call was interrupted (or failed) while the effects ran
    std::vector<float> pending_;
    std::vector<float> held_next_;  // the frames a call holds back, until its walk is over
};

}  // namespace
}  // namespace kemra

PYBIND11_MODULE(_kemra_stream, m, py::multiple_interpreters::not_supported()) {
    m.doc() =
        "Streaming effect chains for Kemra: a chain built once and fed audio in chunks; the "
        "per-sample work of the level meter in kemra.levels; and the file layer's conversions "
        "between float32 and integer samples.";
    py::register_exception<kemra::StopRequested>(m, "Stopped", PyExc_Exception).attr("__doc__") =
        "A Chain call (or its construction) ended early because its stop event was set.";
    py::class_<kemra::StreamChain>(m, "Chain")
        .def(py::init<const py::list&, std::int32_t, py::ssize_t, std::uint64_t, std::uint32_t,
                      const py::object&>(),
             py::arg("specs"), py::arg("sample_rate"), py::arg("channels"), py::kw_only(),
             py::arg("block_size") = static_cast<std::uint64_t>(2048),
             py::arg("workers") = static_cast<std::uint32_t>(1), py::arg("stop") = py::none())
        .def("process", &kemra::StreamChain::process, py::arg("chunk"), py::kw_only(),
             py::arg("out") = py::none())
        .def("flush", &kemra::StreamChain::flush)
        .def("reset", &kemra::StreamChain::reset)
        .def_property_readonly("sample_rate", &kemra::StreamChain::sample_rate)
        .def_property_readonly("channels", &kemra::StreamChain::channels)
        .def_property_readonly("block_size", &kemra::StreamChain::block_size)
        .def_property_readonly("workers", &kemra::StreamChain::workers)
        .def_property_readonly("pending_frames", &kemra::StreamChain::pending_frames)
        .def_property_readonly("latency", &kemra::StreamChain::latency);
    m.def("check_specs", &kemra::check_specs, py::arg("specs"),
          "What is wrong with each spec of a chain, read as the core reads it but built not at all: a "
          "list of dicts (index, type, key, reason, value_type), empty when every spec reads.");
    kemra::bind_level_meter(m);
    kemra::bind_pcm_conversion(m);
    kemra::bind_mixing(m);
    kemra::bind_plans(m);
    kemra::bind_seeding(m);
}
