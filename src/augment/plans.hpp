// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "api.hpp"
#include "engine/chain.hpp"

// A map's augmentation plans run in the core: each clip's steps (chains, masks of silence, noise
// mixed in by level) over its samples, in place, many clips at a time. The binding reads the plans
// and builds their chains; what is here runs them, on the calling thread or on a pool of threads
// of its own, and touches nothing but plain memory.
namespace kemra {

// One step of a clip's plan. What it needs is owned here: the threads that run the plan share
// nothing with whoever handed it in.
struct PlanStep {
    enum class Kind { chain, mask, noise };
    Kind kind = Kind::chain;
    std::unique_ptr<EffectChain> chain;  // chain: built, with its latency
    std::uint64_t latency = 0;
    std::uint64_t start = 0;  // mask: frames [start, end) are multiplied by the window
    std::uint64_t end = 0;
    std::vector<float> fade;   // mask: the fade's levels, down towards 0 (may be empty)
    std::vector<float> noise;  // noise: (frames, channels), mixed in by RMS at snr_db
    double snr_db = 0.0;
};

// A clip: its samples (frames x channels, interleaved), which its plan rewrites in place.
struct PlannedClip {
    float* output = nullptr;
    std::uint64_t frames = 0;
    std::int32_t channels = 1;
    std::vector<PlanStep> steps;
};

// The clips of one call, with room for their longest walk (frames plus a chain's latency, times
// channels: see add_step).
struct PlannedBatch {
    std::vector<PlannedClip> clips;
    std::uint64_t scratch_floats = 0;

    // Appends `step` to clip `clip`, noting the room its walk needs.
    KEMRA_API void add_step(std::size_t clip, PlanStep step);
};

// Whether a mask of `fade_frames` levels over frames [start, end) lies within a clip of `frames`
// frames, with its two fades within the mask.
KEMRA_API bool mask_fits(std::uint64_t start, std::uint64_t end, std::uint64_t fade_frames,
                         std::uint64_t frames);

// Runs every clip of a batch, in order; throws Interrupted once `stop` reads true.
KEMRA_API void run_batch(PlannedBatch& batch, const std::atomic<bool>& stop);

// A batch handed to a PlanPool, and what became of it.
struct PlanJob {
    PlannedBatch batch;
    bool done = false;  // guarded by the pool's mutex, as is the failure
    std::exception_ptr failure;
};

// Threads that run batches handed in by another thread, one batch each at a time, in the order
// they were handed in. The owner of a job keeps it alive until the job is done, or until the pool
// is closed (a closed pool has joined its threads).
//
// The threads live in the process that made the pool. A child forked from it has none of them
// (and may have copied the pool's lock while one of them held it), so there the pool touches
// nothing it shared with them: forked() says so, and deletion lets go of it unused.
class KEMRA_API PlanPool {
public:
    // Starts `threads` threads (at least one). Throws std::system_error("thread constructor
    // failed") when one cannot start, after ending those that did.
    explicit PlanPool(std::uint32_t threads);
    PlanPool(const PlanPool&) = delete;
    PlanPool& operator=(const PlanPool&) = delete;
    // Closes the pool (see close()), unless forked.
    ~PlanPool();

    // Queues `job`; throws std::runtime_error("The plan pool is closed.") once it is.
    void submit(PlanJob* job);
    // Waits up to `timeout` for `job` to be done; true once it is.
    bool wait(const PlanJob& job, std::chrono::milliseconds timeout);
    // Asks every batch queued or running to stop where it is (it then fails with Interrupted).
    void stop_all() noexcept;
    // Abandons what is queued or running and ends the threads; the pool takes no more batches.
    // A batch that never started is done, failing with a std::runtime_error. Any thread may call
    // it, several at once: the threads are ended once, and every call returns after that.
    void close();
    bool closed();
    // True in a child forked from the process that made the pool.
    bool forked() const;

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable work_ready;
        std::condition_variable work_done;
        std::deque<PlanJob*> queue;  // handed in, not yet started
        std::atomic<bool> stop{false};
        bool ending = false;  // set when the pool closes: it takes no more batches
    };

    static void serve(Shared& shared);
    // With `closing_` held.
    void stop_threads();
    void let_go();

    pid_t owner_;  // the process the threads were started in
    std::unique_ptr<Shared> shared_;
    std::mutex closing_;  // held while the threads are ended
    std::vector<std::thread> threads_;
};

}  // namespace kemra
