// SPDX-License-Identifier: BSD-3-Clause
// The bindings of the augmentation plans (augment/plans.hpp): reading a batch's plans and
// building their chains with the interpreter lock held, the clips' output arrays, and the waits
// with the lock let go.
#include "module/plans.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "augment/plans.hpp"
#include "engine/chain.hpp"
#include "module/interruptible.hpp"
#include "module/mixing.hpp"
#include "module/pipeline.hpp"

namespace py = pybind11;

namespace kemra {
namespace {

// A batch as read: the core's plans, and the arrays their clips are written into (each clip's
// samples, copied in when it is read). The arrays are made and let go with the lock held; the
// threads that run the plans only see their memory.
struct ReadBatch {
    PlannedBatch batch;
    std::vector<py::array_t<float>> outputs;
};

std::uint64_t whole(const py::handle& value, const char* what) {
    const auto number = value.cast<long long>();
    if (number < 0) {
        throw py::value_error(std::string(what) + " must be at least 0.");
    }
    return static_cast<std::uint64_t>(number);
}

// A list's items as they are now, each held: Python code run later cannot shorten it under us.
py::tuple snapshot(const py::handle& list) {
    PyObject* items = PyList_AsTuple(list.ptr());
    if (items == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::tuple>(items);
}

// The samples of `value` (anything NumPy makes float32 of), copied out at once; with its shape.
std::vector<float> copied_samples(const py::handle& value, std::vector<py::ssize_t>& shape) {
    const auto samples = py::reinterpret_borrow<py::object>(value).cast<Samples>();
    shape.assign(samples.shape(), samples.shape() + samples.ndim());
    return std::vector<float>(samples.data(), samples.data() + samples.size());
}

const char* const kPlanStepsText =
    "A plan's steps are ('chain', specs), ('mask', start, end, levels) or ('noise', noise, snr_db), not ";

// One step, read and built with the interpreter lock held. What a step reads from an array is
// copied in as it is read: Python code run while the later steps are read (a value's __float__,
// say) may change or free the arrays, and the threads that run the plan hold no lock at all.
PlanStep read_step(const py::handle& entry, const PlannedClip& clip, std::int32_t sample_rate) {
    if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) == 0 ||
        !PyUnicode_Check(PyTuple_GET_ITEM(entry.ptr(), 0))) {
        throw py::value_error(kPlanStepsText + std::string(py::repr(entry)));
    }
    const auto step = py::reinterpret_borrow<py::tuple>(entry);  // its items cannot change
    const std::string kind = step[0].cast<std::string>();
    PlanStep read;
    if (kind == "chain" && step.size() == 2) {
        read.chain = std::make_unique<EffectChain>();
        build_chain(*read.chain, step[1].cast<py::list>(), make_context(sample_rate, clip.channels),
                    clip.frames * static_cast<std::uint64_t>(clip.channels) * sizeof(float));
        read.latency = clip.frames != 0 ? read.chain->latency() : 0;
        return read;
    }
    if (kind == "mask" && step.size() == 4) {
        read.kind = PlanStep::Kind::mask;
        read.start = whole(step[1], "a mask's start");
        read.end = whole(step[2], "a mask's end");
        std::vector<py::ssize_t> shape;
        read.fade = copied_samples(step[3], shape);
        if (shape.size() != 1 || !mask_fits(read.start, read.end, read.fade.size(), clip.frames)) {
            throw py::value_error("A mask must lie within the clip, its two fades within the mask.");
        }
        return read;
    }
    if (kind == "noise" && step.size() == 3) {
        read.kind = PlanStep::Kind::noise;
        std::vector<py::ssize_t> shape;
        read.noise = copied_samples(step[1], shape);
        if (shape.size() != 2 || static_cast<std::uint64_t>(shape[0]) != clip.frames ||
            shape[1] != clip.channels) {
            throw py::value_error("audio and noise must be (frames, channels) arrays of the same shape.");
        }
        read.snr_db = step[2].cast<double>();
        return read;
    }
    throw py::value_error(kPlanStepsText + std::string(py::repr(entry)));
}

// Reads (audio, steps) pairs, copies each clip into its output and builds its chains. With the
// interpreter lock held; the walks are left to run_batch, which may run on another thread.
ReadBatch read_batch(const py::list& clips, std::int32_t sample_rate) {
    check_sample_rate(sample_rate);
    const py::tuple pairs = snapshot(clips);
    ReadBatch read;
    read.batch.clips.resize(pairs.size());
    read.outputs.reserve(pairs.size());
    for (std::size_t i = 0; i < read.batch.clips.size(); ++i) {
        PyObject* const pair = PyTuple_GET_ITEM(pairs.ptr(), static_cast<py::ssize_t>(i));
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
            throw py::value_error("Plans are run from a list of (audio, steps) pairs.");
        }
        PlannedClip& clip = read.batch.clips[i];
        {
            const auto audio = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair, 0)).cast<Samples>();
            check_buffer_dimensions(audio);
            clip.channels = check_channel_count(audio.shape(1));
            clip.frames = static_cast<std::uint64_t>(audio.shape(0));
            read.outputs.push_back(new_buffer(audio.shape(0), audio.shape(1)));
            clip.output = read.outputs.back().mutable_data();
            std::memcpy(clip.output, audio.data(), static_cast<std::size_t>(audio.size()) * sizeof(float));
        }
        const py::tuple steps =
            snapshot(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair, 1)).cast<py::list>());
        for (const py::handle entry : steps) {
            read.batch.add_step(i, read_step(entry, clip, sample_rate));
        }
    }
    return read;
}

py::list outputs_of(ReadBatch& read) {
    py::list outputs;
    for (py::array_t<float>& out : read.outputs) {
        outputs.append(std::move(out));
    }
    return outputs;
}

// The outputs of many clips' plans, run one after the other in one call that releases the
// interpreter lock once.
py::list run_plans(const py::list& clips, std::int32_t sample_rate) {
    ReadBatch read = read_batch(clips, sample_rate);
    run_interruptibly([&](const std::atomic<bool>& stop) { run_batch(read.batch, stop); });
    return outputs_of(read);
}

// The pool's face in Python: the core's PlanPool (threads that never touch a Python object, nor
// take the interpreter lock), with the arrays of the batches handed in, made where a batch is
// handed in and let go where it is taken back, both with the lock held. So a thread that finishes
// its batch goes straight on to the next, however long the thread handing them in (drawing the
// next clips, in Python) holds the lock, where a Python thread would first have to wait for the
// lock to return its result.
//
// In a child forked from the process that made the pool, take() and submit() raise, and close()
// and deletion let go of it unused.
class PlanPoolBinding {
public:
    explicit PlanPoolBinding(std::uint32_t threads) {
        if (threads == 0) {
            throw py::value_error("A plan pool needs at least one thread.");
        }
        const Unlocked unlocked;  // a thread that failed to start is waited for with the lock let go
        pool_ = std::make_unique<PlanPool>(threads);
    }
    PlanPoolBinding(const PlanPoolBinding&) = delete;
    PlanPoolBinding& operator=(const PlanPoolBinding&) = delete;
    ~PlanPoolBinding() {
        if (!pool_->forked()) {
            const Unlocked unlocked;  // the threads may need a moment to finish their batches' steps
            pool_->close();
        }
        // The jobs, and their arrays, are let go after this, with the lock held: no thread of
        // this process runs them any more.
    }

    // Reads and builds the batch (with the lock held), queues it and returns its ticket.
    std::uint64_t submit(const py::list& clips, std::int32_t sample_rate) {
        check_owner();
        if (pool_->closed()) {
            throw std::runtime_error("The plan pool is closed.");
        }
        auto job = std::make_unique<Job>();
        ReadBatch read = read_batch(clips, sample_rate);
        job->job.batch = std::move(read.batch);
        job->outputs = std::move(read.outputs);
        // Reading the batch ran Python code, which may have closed the pool meanwhile: then this
        // throws.
        pool_->submit(&job->job);
        const std::uint64_t ticket = next_ticket_++;
        jobs_.emplace(ticket, std::move(job));
        return ticket;
    }

    // The outputs of a ticket's batch, once it has run; a failure in it is raised here, and so is
    // the closing of the pool before it ran. Waits with the lock released, looking every 20 ms for
    // Ctrl-C (on the main thread), which abandons every batch of the pool.
    py::list take(std::uint64_t ticket) {
        check_owner();
        const auto found = jobs_.find(ticket);
        if (found == jobs_.end()) {
            throw py::value_error("No batch of this pool has ticket " + std::to_string(ticket) + ".");
        }
        std::unique_ptr<Job> job = std::move(found->second);
        jobs_.erase(found);
        const bool signals = PyThread_get_thread_ident() == main_thread_ident();
        for (;;) {
            bool done = false;
            {
                const Unlocked unlocked;
                done = pool_->wait(job->job, std::chrono::milliseconds(20));
            }
            if (done) {
                break;
            }
            if (signals && PyErr_CheckSignals() != 0) {
                // A job taken back before it ran to its end is kept until the pool is deleted: a
                // thread may still be running it.
                pool_->stop_all();
                abandoned_.push_back(std::move(job));
                throw py::error_already_set();
            }
        }
        if (job->job.failure) {
            std::rethrow_exception(job->job.failure);
        }
        ReadBatch read{std::move(job->job.batch), std::move(job->outputs)};
        return outputs_of(read);
    }

    void close() {
        if (pool_->forked()) {
            return;  // nothing runs here to close
        }
        const Unlocked unlocked;
        pool_->close();
    }

private:
    struct Job {
        PlanJob job;
        std::vector<py::array_t<float>> outputs;
    };

    void check_owner() const {
        if (pool_->forked()) {
            throw std::runtime_error(
                "The plan pool was made in another process: its threads do not run in this one (a pool "
                "does not survive fork(); make a new one).");
        }
    }

    // In a forked child the pool's destructor lets go of what the parent's threads shared, and the
    // jobs (which those threads may have been running, half written; plain memory here) are let
    // go with their arrays, the lock held.
    std::unique_ptr<PlanPool> pool_;
    std::map<std::uint64_t, std::unique_ptr<Job>> jobs_;  // handed in, not yet taken back (lock held)
    std::vector<std::unique_ptr<Job>> abandoned_;
    std::uint64_t next_ticket_ = 0;
};

}  // namespace

void bind_plans(py::module_& module) {
    module.def(
        "run_plans", &run_plans, py::arg("clips"), py::arg("sample_rate"),
        "The outputs of (audio, steps) pairs, each audio a float32 (frames, channels) array and its "
        "steps, in order, ('chain', specs) (as process_pipeline), ('mask', start, end, levels) (frames "
        "[start, end) multiplied by a window that falls over the levels, is 0, and comes back) or "
        "('noise', noise, snr_db) (add_at_snr), all run with the interpreter lock released once.");
    py::class_<PlanPoolBinding>(
        module, "PlanPool",
        "Threads of the core that run batches of plans (as run_plans takes them) without the "
        "interpreter lock: submit() hands one in and returns its ticket, take(ticket) waits "
        "for its outputs, close() abandons the rest and ends the threads.")
        .def(py::init<std::uint32_t>(), py::arg("threads"))
        .def("submit", &PlanPoolBinding::submit, py::arg("clips"), py::arg("sample_rate"))
        .def("take", &PlanPoolBinding::take, py::arg("ticket"))
        .def("close", &PlanPoolBinding::close);
}

}  // namespace kemra
