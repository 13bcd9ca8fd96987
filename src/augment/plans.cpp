// SPDX-License-Identifier: BSD-3-Clause
#include "augment/plans.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "augment/mixing.hpp"

namespace kemra {
namespace {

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
    WalkSettings walk;  // the defaults of every entry point: 2048-frame blocks, one worker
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
            case PlanStep::Kind::mask: apply_mask(step, y, clip.channels); break;
            case PlanStep::Kind::noise:
                mix_at_snr(y, step.noise.data(), y, static_cast<std::size_t>(floats), step.snr_db);
                break;
        }
    }
}

}  // namespace

void PlannedBatch::add_step(std::size_t clip, PlanStep step) {
    PlannedClip& planned = clips.at(clip);
    const std::uint64_t latency = step.latency;
    planned.steps.push_back(std::move(step));
    if (latency != 0) {
        scratch_floats = std::max(scratch_floats,
                                  (planned.frames + latency) * static_cast<std::uint64_t>(planned.channels));
    }
}

bool mask_fits(std::uint64_t start, std::uint64_t end, std::uint64_t fade_frames, std::uint64_t frames) {
    return start <= end && end <= frames && 2 * fade_frames <= end - start;
}

void run_batch(PlannedBatch& batch, const std::atomic<bool>& stop) {
    std::vector<float> scratch(static_cast<std::size_t>(batch.scratch_floats));
    for (PlannedClip& clip : batch.clips) {
        run_clip(clip, scratch.data(), stop);
    }
    if (stop.load(std::memory_order_relaxed)) {
        throw Interrupted();
    }
}

PlanPool::PlanPool(std::uint32_t threads) : owner_(getpid()), shared_(std::make_unique<Shared>()) {
    if (threads == 0) {
        throw std::invalid_argument("A plan pool needs at least one thread.");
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
        stop_threads();
        throw;
    }
}

PlanPool::~PlanPool() {
    if (forked()) {
        let_go();
        return;
    }
    close();
}

void PlanPool::submit(PlanJob* job) {
    {
        const std::lock_guard<std::mutex> lock(shared_->mutex);
        if (shared_->ending) {
            throw std::runtime_error("The plan pool is closed.");
        }
        shared_->queue.push_back(job);
    }
    shared_->work_ready.notify_one();
}

bool PlanPool::wait(const PlanJob& job, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    return shared_->work_done.wait_for(lock, timeout, [&] { return job.done; });
}

void PlanPool::stop_all() noexcept {
    shared_->stop.store(true, std::memory_order_relaxed);
}

void PlanPool::close() {
    const std::lock_guard<std::mutex> closing(closing_);
    stop_threads();
}

bool PlanPool::closed() {
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->ending;
}

bool PlanPool::forked() const {
    return getpid() != owner_;
}

void PlanPool::serve(Shared& shared) {
    for (;;) {
        PlanJob* job = nullptr;
        {
            std::unique_lock<std::mutex> lock(shared.mutex);
            shared.work_ready.wait(lock, [&] { return shared.ending || !shared.queue.empty(); });
            if (shared.ending) {
                return;
            }
            job = shared.queue.front();
            shared.queue.pop_front();
        }
        std::exception_ptr failure;
        try {
            run_batch(job->batch, shared.stop);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            const std::lock_guard<std::mutex> lock(shared.mutex);
            job->failure = std::move(failure);
            job->done = true;
        }
        shared.work_done.notify_all();
    }
}

void PlanPool::stop_threads() {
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
        for (PlanJob* job : shared_->queue) {
            job->failure = std::make_exception_ptr(
                std::runtime_error("The plan pool was closed before this batch ran."));
            job->done = true;
        }
        shared_->queue.clear();
    }
    shared_->work_done.notify_all();
}

// In a forked child: the handles of the parent's threads, and what they shared (whose lock one
// of them may have held at the fork), are let go of without being touched.
void PlanPool::let_go() {
    static_cast<void>(new std::vector<std::thread>(std::move(threads_)));
    static_cast<void>(shared_.release());
    threads_.clear();
}

}  // namespace kemra
