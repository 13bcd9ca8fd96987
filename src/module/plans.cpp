// SPDX-License-Identifier: BSD-3-Clause
#include "module/plans.hpp"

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

// One step of a clip's plan, read and built with the interpreter lock held, run without it.
struct PlanStep {
    enum class Kind { chain, mask, noise };
    Kind kind = Kind::chain;
    std::unique_ptr<EffectChain> chain;  // chain: built, with its latency
    std::uint64_t latency = 0;
    std::uint64_t start = 0;             // mask: frames [start, end) are multiplied by the window
    std::uint64_t end = 0;
    Samples levels;                      // mask: the fade's levels, down towards 0 (may be empty)
    const float* fade = nullptr;         // mask: levels' samples, `fade_frames` of them
    std::uint64_t fade_frames = 0;
    Samples noise;                       // noise: (frames, channels), mixed in by RMS at snr_db
    const float* noise_samples = nullptr;
    double snr_db = 0.0;
};

struct PlannedClip {
    Samples audio;
    py::array_t<float> out;
    // Their samples, taken with the interpreter lock held: the threads that run a plan touch no
    // Python object.
    const float* input = nullptr;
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

const char* const kPlanStepsText =
    "A plan's steps are ('chain', specs), ('mask', start, end, levels) or ('noise', noise, snr_db), not ";

PlanStep read_step(const py::handle& entry, const PlannedClip& clip, std::int32_t sample_rate) {
    if (!py::isinstance<py::tuple>(entry) || py::len(entry) == 0 || !py::isinstance<py::str>(entry[py::int_(0)])) {
        throw py::value_error(kPlanStepsText + std::string(py::repr(entry)));
    }
    const auto step = py::reinterpret_borrow<py::tuple>(entry);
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
        read.levels = step[3].cast<Samples>();
        read.fade = read.levels.data();
        read.fade_frames = static_cast<std::uint64_t>(read.levels.size());
        if (read.levels.ndim() != 1 || read.start > read.end || read.end > clip.frames ||
            2 * static_cast<std::uint64_t>(read.levels.size()) > read.end - read.start) {
            throw py::value_error("A mask must lie within the clip, its two fades within the mask.");
        }
        return read;
    }
    if (kind == "noise" && step.size() == 3) {
        read.kind = PlanStep::Kind::noise;
        read.noise = step[1].cast<Samples>();
        check_same_shape(clip.audio, read.noise);
        read.noise_samples = read.noise.data();
        read.snr_db = step[2].cast<double>();
        return read;
    }
    throw py::value_error(kPlanStepsText + std::string(py::repr(entry)));
}

// The silence of a mask: the level falls over the first levels.size() frames, is 0 between, and
// comes back over the last as many, every sample of every channel multiplied by its frame's level.
void apply_mask(const PlanStep& step, float* y, std::int32_t channels) {
    const std::uint64_t length = step.end - step.start;
    const std::uint64_t fade = step.fade_frames;
    const float* levels = step.fade;
    const auto width = static_cast<std::uint64_t>(channels);
    for (std::uint64_t i = 0; i < length; ++i) {
        const float level = i < fade ? levels[i] : i >= length - fade ? levels[length - 1 - i] : 0.0f;
        float* frame = y + (step.start + i) * width;
        for (std::uint64_t c = 0; c < width; ++c) {
            frame[c] *= level;
        }
    }
}

// Runs one clip's plan into its output; `scratch` holds the batch's longest walk.
void run_clip(PlannedClip& clip, float* scratch, const std::atomic<bool>& stop) {
    float* y = clip.output;
    const std::uint64_t floats = clip.frames * static_cast<std::uint64_t>(clip.channels);
    std::memcpy(y, clip.input, floats * sizeof(float));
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
                mix_at_snr(y, step.noise_samples, y, static_cast<std::size_t>(floats), step.snr_db);
                break;
        }
    }
}

// Reads (audio, steps) pairs, builds their chains and allocates their outputs. With the
// interpreter lock held; the work that needs no interpreter (even copying the clips in) is left
// to run_batch, which may run on another thread.
PlannedBatch read_batch(const py::list& clips, std::int32_t sample_rate) {
    check_sample_rate(sample_rate);
    PlannedBatch batch;
    batch.clips.resize(static_cast<std::size_t>(PyList_GET_SIZE(clips.ptr())));
    for (std::size_t i = 0; i < batch.clips.size(); ++i) {
        const py::handle pair = clips[i];
        if (!py::isinstance<py::tuple>(pair) || py::len(pair) != 2) {
            throw py::value_error("Plans are run from a list of (audio, steps) pairs.");
        }
        PlannedClip& clip = batch.clips[i];
        clip.audio = pair[py::int_(0)].cast<Samples>();
        check_buffer_dimensions(clip.audio);
        clip.channels = check_channel_count(clip.audio.shape(1));
        clip.frames = static_cast<std::uint64_t>(clip.audio.shape(0));
        for (const py::handle entry : pair[py::int_(1)].cast<py::list>()) {
            clip.steps.push_back(read_step(entry, clip, sample_rate));
            const std::uint64_t latency = clip.steps.back().latency;
            if (latency != 0) {
                batch.scratch_floats = std::max(batch.scratch_floats,
                                                (clip.frames + latency) * static_cast<std::uint64_t>(clip.channels));
            }
        }
        clip.out = new_buffer(clip.audio.shape(0), clip.audio.shape(1));
        clip.input = clip.audio.data();
        clip.output = clip.out.mutable_data();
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
class PlanPool {
public:
    explicit PlanPool(std::uint32_t threads) {
        if (threads == 0) {
            throw py::value_error("A plan pool needs at least one thread.");
        }
        threads_.reserve(threads);
        for (std::uint32_t i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { serve(); });
        }
    }
    PlanPool(const PlanPool&) = delete;
    PlanPool& operator=(const PlanPool&) = delete;
    ~PlanPool() { stop_threads(); }

    // Reads and builds the batch (with the lock held), queues it and returns its ticket.
    std::uint64_t submit(const py::list& clips, std::int32_t sample_rate) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (ending_) {
                throw std::runtime_error("The plan pool is closed.");
            }
        }
        auto job = std::make_unique<Job>();
        job->batch = read_batch(clips, sample_rate);
        Job* queued = job.get();
        const std::uint64_t ticket = next_ticket_++;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            jobs_.emplace(ticket, std::move(job));
            queue_.push_back(queued);
        }
        work_ready_.notify_one();
        return ticket;
    }

    // The outputs of a ticket's batch, once it has run; a failure in it is raised here. Waits with
    // the lock released, looking every 20 ms for Ctrl-C (on the main thread), which abandons every
    // batch of the pool.
    py::list take(std::uint64_t ticket) {
        std::unique_ptr<Job> job;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            const auto found = jobs_.find(ticket);
            if (found == jobs_.end()) {
                throw py::value_error("No batch of this pool has ticket " + std::to_string(ticket) + ".");
            }
            job = std::move(found->second);
            jobs_.erase(found);
        }
        const bool signals = PyThread_get_thread_ident() == main_thread_ident();
        for (;;) {
            bool done = false;
            {
                py::gil_scoped_release unlocked;
                std::unique_lock<std::mutex> lock(mutex_);
                done = work_done_.wait_for(lock, std::chrono::milliseconds(20), [&] { return job->done; });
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
    void close() {
        py::gil_scoped_release unlocked;
        stop_threads();
    }

private:
    struct Job {
        PlannedBatch batch;
        bool done = false;  // guarded by the pool's mutex
        std::exception_ptr failure;
    };

    void serve() {
        for (;;) {
            Job* job = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                work_ready_.wait(lock, [&] { return ending_ || !queue_.empty(); });
                if (ending_) {
                    return;
                }
                job = queue_.front();
                queue_.pop_front();
            }
            try {
                run_batch(job->batch, stop_);
            } catch (...) {
                job->failure = std::current_exception();
            }
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                job->done = true;
            }
            work_done_.notify_all();
        }
    }

    // A job taken back before it ran to its end is kept until the threads have ended: a thread
    // may still be running it.
    void abandon(std::unique_ptr<Job> job) {
        stop_.store(true, std::memory_order_relaxed);
        const std::lock_guard<std::mutex> lock(mutex_);
        abandoned_.push_back(std::move(job));
    }

    void stop_threads() {
        stop_.store(true, std::memory_order_relaxed);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
        }
        work_ready_.notify_all();
        for (std::thread& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable work_done_;
    std::deque<Job*> queue_;                              // handed in, not yet started
    std::map<std::uint64_t, std::unique_ptr<Job>> jobs_;  // handed in, not yet taken back
    std::vector<std::unique_ptr<Job>> abandoned_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    bool ending_ = false;  // set when the pool closes: it takes no more batches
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
