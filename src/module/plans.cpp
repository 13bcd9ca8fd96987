// SPDX-License-Identifier: BSD-3-Clause
#include "module/plans.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <pybind11/numpy.h>

#include "engine/chain.hpp"
#include "module/interruptible.hpp"
#include "module/mixing.hpp"
#include "module/pipeline.hpp"

namespace py = pybind11;

namespace kemra {
namespace {

// One step of a clip's plan, read and built with the interpreter lock held, run without it. What
// a step reads from an array is copied in as it is read: Python code run while the later steps
// are read (a value's __float__, say) may change or free the arrays, and the threads that run the
// plan hold no lock at all.
struct PlanStep {
    enum class Kind { chain, mask, noise };
    Kind kind = Kind::chain;
    std::unique_ptr<EffectChain> chain;  // chain: built, with its latency
    std::uint64_t latency = 0;
    std::uint64_t start = 0;             // mask: frames [start, end) are multiplied by the window
    std::uint64_t end = 0;
    std::vector<float> fade;             // mask: the fade's levels, down towards 0 (may be empty)
    std::vector<float> noise;            // noise: (frames, channels), mixed in by RMS at snr_db
    double snr_db = 0.0;
};

struct PlannedClip {
    // The clip's samples, copied in when it is read; its plan then runs over them in place.
    py::array_t<float> out;
    float* output = nullptr;
    std::uint64_t frames = 0;
    std::int32_t channels = 1;
    std::vector<PlanStep> steps;
};

// The clips of one call, read and built, with room for their longest walk.
struct PlannedBatch {
    std::vector<PlannedClip> clips;
    std::uint64_t scratch_floats = 0;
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
        if (shape.size() != 1 || read.start > read.end || read.end > clip.frames ||
            2 * static_cast<std::uint64_t>(read.fade.size()) > read.end - read.start) {
            throw py::value_error("A mask must lie within the clip, its two fades within the mask.");
        }
        return read;
    }
    if (kind == "noise" && step.size() == 3) {
        read.kind = PlanStep::Kind::noise;
        std::vector<py::ssize_t> shape;
        read.noise = copied_samples(step[1], shape);
        if (shape.size() != 2 || static_cast<std::uint64_t>(shape[0]) != clip.frames || shape[1] != clip.channels) {
            throw py::value_error("audio and noise must be (frames, channels) arrays of the same shape.");
        }
        read.snr_db = step[2].cast<double>();
        return read;
    }
    throw py::value_error(kPlanStepsText + std::string(py::repr(entry)));
}

// The silence of a mask: the level falls over the first levels.size() frames, is 0 between, and
// comes back over the last as many, every sample of every channel multiplied by its frame's level.
void apply_mask(const PlanStep& step, float* y, std::int32_t channels) {
    const std::uint64_t length = step.end - step.start;
    const std::uint64_t fade = step.fade.size();
    const float* levels = step.fade.data();
    const auto width = static_cast<std::uint64_t>(channels);
    for (std::uint64_t i = 0; i < length; ++i) {
        const float level = i < fade ? levels[i] : i >= length - fade ? levels[length - 1 - i] : 0.0f;
        float* frame = y + (step.start + i) * width;
        for (std::uint64_t c = 0; c < width; ++c) {
            frame[c] *= level;
        }
    }
}

// Runs one clip's plan over its output, which holds the clip; `scratch` holds the batch's longest
// walk.
void run_clip(PlannedClip& clip, float* scratch, const std::atomic<bool>& stop) {
    float* y = clip.output;
    const std::uint64_t floats = clip.frames * static_cast<std::uint64_t>(clip.channels);
    WalkSettings walk = walk_settings(0, 0);
    walk.stop = &stop;
    for (const PlanStep& step : clip.steps) {
        if (stop.load(std::memory_order_relaxed)) {
            return;
        }
        switch (step.kind) {
            case PlanStep::Kind::chain:
                if (clip.frames == 0) {
                    break;
                }
                if (step.latency == 0) {
                    step.chain->process(y, y, clip.frames, clip.channels, walk);
                } else {
                    // As process_pipeline lines a chain with latency up: the walk goes on over
                    // that much silence, and the output starts that far in.
                    const std::uint64_t walked = clip.frames + step.latency;
                    std::memcpy(scratch, y, floats * sizeof(float));
                    std::memset(scratch + floats, 0,
                                step.latency * static_cast<std::uint64_t>(clip.channels) * sizeof(float));
                    step.chain->process(scratch, scratch, walked, clip.channels, walk);
                    std::memcpy(y, scratch + step.latency * static_cast<std::uint64_t>(clip.channels),
                                floats * sizeof(float));
                }
                break;
            case PlanStep::Kind::mask:
                apply_mask(step, y, clip.channels);
                break;
            case PlanStep::Kind::noise:
                mix_at_snr(y, step.noise.data(), y, static_cast<std::size_t>(floats), step.snr_db);
                break;
        }
    }
}

// Reads (audio, steps) pairs, copies each clip into its output and builds its chains. With the
// interpreter lock held; the walks are left to run_batch, which may run on another thread.
PlannedBatch read_batch(const py::list& clips, std::int32_t sample_rate) {
    check_sample_rate(sample_rate);
    const py::tuple pairs = snapshot(clips);
    PlannedBatch batch;
    batch.clips.resize(pairs.size());
    for (std::size_t i = 0; i < batch.clips.size(); ++i) {
        PyObject* const pair = PyTuple_GET_ITEM(pairs.ptr(), static_cast<py::ssize_t>(i));
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
            throw py::value_error("Plans are run from a list of (audio, steps) pairs.");
        }
        PlannedClip& clip = batch.clips[i];
        {
            const auto audio = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair, 0)).cast<Samples>();
            check_buffer_dimensions(audio);
            clip.channels = check_channel_count(audio.shape(1));
            clip.frames = static_cast<std::uint64_t>(audio.shape(0));
            clip.out = new_buffer(audio.shape(0), audio.shape(1));
            clip.output = clip.out.mutable_data();
            std::memcpy(clip.output, audio.data(), static_cast<std::size_t>(audio.size()) * sizeof(float));
        }
        const py::tuple steps = snapshot(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair, 1)).cast<py::list>());
        for (const py::handle entry : steps) {
            clip.steps.push_back(read_step(entry, clip, sample_rate));
            const std::uint64_t latency = clip.steps.back().latency;
            if (latency != 0) {
                batch.scratch_floats = std::max(batch.scratch_floats,
                                                (clip.frames + latency) * static_cast<std::uint64_t>(clip.channels));
            }
        }
    }
    return batch;
}

// Runs every clip of a batch; needs no interpreter.
void run_batch(PlannedBatch& batch, const std::atomic<bool>& stop) {
    std::vector<float> scratch(static_cast<std::size_t>(batch.scratch_floats));
    for (PlannedClip& clip : batch.clips) {
        run_clip(clip, scratch.data(), stop);
    }
    if (stop.load(std::memory_order_relaxed)) {
        throw Interrupted();
    }
}

py::list outputs_of(PlannedBatch& batch) {
    py::list outputs;
    for (PlannedClip& clip : batch.clips) {
        outputs.append(std::move(clip.out));
    }
    return outputs;
}

// The outputs of many clips' plans, run one after the other in one call that releases the
// interpreter lock once.
py::list run_plans(const py::list& clips, std::int32_t sample_rate) {
    PlannedBatch batch = read_batch(clips, sample_rate);
    run_interruptibly([&](const std::atomic<bool>& stop) { run_batch(batch, stop); });
    return outputs_of(batch);
}

// Threads of the core's own that run batches of plans, which the interpreter hands in and takes
// back. The threads never touch a Python object, nor take the interpreter lock: a batch's arrays
// are made where it is handed in and let go where it is taken back, both with the lock held. So a
// thread that finishes its batch goes straight on to the next, however long the thread handing
// them in (drawing the next clips, in Python) holds the lock, where a Python thread would first
// have to wait for the lock to return its result.
//
// The threads live in the process that made the pool. A child forked from it has none of them
// (and may have copied the pool's lock while one of them held it), so there the pool touches
// nothing it shared with them: take() and submit() raise, and close() and deletion let go of it
// unused.
class PlanPool {
public:
    explicit PlanPool(std::uint32_t threads) : owner_(getpid()), shared_(std::make_unique<Shared>()) {
        if (threads == 0) {
            throw py::value_error("A plan pool needs at least one thread.");
        }
        try {
            threads_.reserve(threads);
            Shared* const shared = shared_.get();
            for (std::uint32_t i = 0; i < threads; ++i) {
                try {
                    threads_.emplace_back([shared] { serve(*shared); });
                } catch (const std::system_error& error) {
                    throw std::system_error(error.code(), "thread constructor failed");
                }
            }
        } catch (...) {
            // The threads that did start are ended before the pool is given up: a handle of a
            // running thread must not be destroyed.
            const Unlocked unlocked;
            stop_threads();
            throw;
        }
    }
    PlanPool(const PlanPool&) = delete;
    PlanPool& operator=(const PlanPool&) = delete;
    ~PlanPool() {
        if (forked()) {
            let_go();
            return;
        }
        const Unlocked unlocked;  // the threads may need a moment to finish their batches' steps
        const std::lock_guard<std::mutex> closing(closing_);
        stop_threads();
    }

    // Reads and builds the batch (with the lock held), queues it and returns its ticket.
    std::uint64_t submit(const py::list& clips, std::int32_t sample_rate) {
        check_owner();
        check_open();
        auto job = std::make_unique<Job>();
        job->batch = read_batch(clips, sample_rate);
        Job* queued = job.get();
        {
            // Reading the batch ran Python code, which may have closed the pool meanwhile.
            const std::lock_guard<std::mutex> lock(shared_->mutex);
            if (shared_->ending) {
                throw std::runtime_error("The plan pool is closed.");
            }
            shared_->queue.push_back(queued);
        }
        const std::uint64_t ticket = next_ticket_++;
        jobs_.emplace(ticket, std::move(job));
        shared_->work_ready.notify_one();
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
                std::unique_lock<std::mutex> lock(shared_->mutex);
                done = shared_->work_done.wait_for(lock, std::chrono::milliseconds(20), [&] { return job->done; });
            }
            if (done) {
                break;
            }
            if (signals && PyErr_CheckSignals() != 0) {
                abandon(std::move(job));
                throw py::error_already_set();
            }
        }
        if (job->failure) {
            std::rethrow_exception(job->failure);
        }
        return outputs_of(job->batch);
    }

    // Abandons what is queued or running and ends the threads; the pool takes no more batches.
    // A batch that never started fails with a RuntimeError when it is taken. Any thread may call
    // it, several at once: the threads are ended once, and every call returns after that.
    void close() {
        if (forked()) {
            return;  // nothing runs here to close
        }
        const Unlocked unlocked;
        const std::lock_guard<std::mutex> closing(closing_);
        stop_threads();
    }

private:
    struct Job {
        PlannedBatch batch;
        bool done = false;  // guarded by the shared mutex, as is the failure
        std::exception_ptr failure;
    };

    // What the threads share with the pool.
    struct Shared {
        std::mutex mutex;
        std::condition_variable work_ready;
        std::condition_variable work_done;
        std::deque<Job*> queue;  // handed in, not yet started
        std::atomic<bool> stop{false};
        bool ending = false;  // set when the pool closes: it takes no more batches
    };

    static void serve(Shared& shared) {
        for (;;) {
            Job* job = nullptr;
            {
                std::unique_lock<std::mutex> lock(shared.mutex);
                shared.work_ready.wait(lock, [&] { return shared.ending || !shared.queue.empty(); });
                if (shared.ending) {
                    return;
                }
                job = shared.queue.front();
                shared.queue.pop_front();
            }
            try {
                run_batch(job->batch, shared.stop);
            } catch (...) {
                job->failure = std::current_exception();
            }
            {
                const std::lock_guard<std::mutex> lock(shared.mutex);
                job->done = true;
            }
            shared.work_done.notify_all();
        }
    }

    bool forked() const { return getpid() != owner_; }

    void check_owner() const {
        if (forked()) {
            throw std::runtime_error(
                "The plan pool was made in another process: its threads do not run in this one (a pool "
                "does not survive fork(); make a new one).");
        }
    }

    void check_open() {
        const std::lock_guard<std::mutex> lock(shared_->mutex);
        if (shared_->ending) {
            throw std::runtime_error("The plan pool is closed.");
        }
    }

    // A job taken back before it ran to its end is kept until the pool is deleted: a thread may
    // still be running it.
    void abandon(std::unique_ptr<Job> job) {
        shared_->stop.store(true, std::memory_order_relaxed);
        abandoned_.push_back(std::move(job));
    }

    // With the interpreter lock released and `closing_` held.
    void stop_threads() {
        shared_->stop.store(true, std::memory_order_relaxed);
        {
            const std::lock_guard<std::mutex> lock(shared_->mutex);
            shared_->ending = true;
        }
        shared_->work_ready.notify_all();
        for (std::thread& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
        // What never started never will.
        {
            const std::lock_guard<std::mutex> lock(shared_->mutex);
            for (Job* job : shared_->queue) {
                job->failure = std::make_exception_ptr(
                    std::runtime_error("The plan pool was closed before this batch ran."));
                job->done = true;
            }
            shared_->queue.clear();
        }
        shared_->work_done.notify_all();
    }

    // In a forked child: the handles of the parent's threads, and what they shared (whose lock
    // one of them may have held at the fork), are let go of without being touched.
    void let_go() {
        static_cast<void>(new std::vector<std::thread>(std::move(threads_)));
        static_cast<void>(shared_.release());
        threads_.clear();
        // Jobs a parent's thread was running may be half written; they are plain memory here,
        // and their arrays are let go with the lock held.
    }

    pid_t owner_;  // the process the threads were started in
    std::unique_ptr<Shared> shared_;
    std::mutex closing_;  // held while the threads are ended
    std::vector<std::thread> threads_;
    std::map<std::uint64_t, std::unique_ptr<Job>> jobs_;  // handed in, not yet taken back (lock held)
    std::vector<std::unique_ptr<Job>> abandoned_;
    std::uint64_t next_ticket_ = 0;
};

}  // namespace

void bind_plans(py::module_& module) {
    module.def("run_plans", &run_plans, py::arg("clips"), py::arg("sample_rate"),
               "The outputs of (audio, steps) pairs, each audio a float32 (frames, channels) array and its "
               "steps, in order, ('chain', specs) (as process_pipeline), ('mask', start, end, levels) (frames "
               "[start, end) multiplied by a window that falls over the levels, is 0, and comes back) or "
               "('noise', noise, snr_db) (add_at_snr), all run with the interpreter lock released once.");
    py::class_<PlanPool>(module, "PlanPool",
                         "Threads of the core that run batches of plans (as run_plans takes them) without the "
                         "interpreter lock: submit() hands one in and returns its ticket, take(ticket) waits for "
                         "its outputs, close() abandons the rest and ends the threads.")
        .def(py::init<std::uint32_t>(), py::arg("threads"))
        .def("submit", &PlanPool::submit, py::arg("clips"), py::arg("sample_rate"))
        .def("take", &PlanPool::take, py::arg("ticket"))
        .def("close", &PlanPool::close);
}

}  // namespace kemra
