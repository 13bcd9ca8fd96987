// SPDX-License-Identifier: BSD-3-Clause
#include "engine/worker_team.hpp"

#include <unistd.h>

#include <chrono>
#include <system_error>

#include "engine/interruption.hpp"

namespace kemra {

// Joins every helper, so no thread outlives the Shared state it reads.
WorkerTeam::~WorkerTeam() {
    stop_helpers();
}

bool WorkerTeam::supervises() {
    return current_poller() != nullptr;
}

void WorkerTeam::prepare(std::int32_t parts) {
    const long process = static_cast<long>(getpid());
    // A non-empty helper list started under another process id means this is a forked child.
    if (!helpers_.empty() && owner_ != process) {
        // A forked child: the helpers stayed in the parent. Their handles and what they shared
        // are let go of unused (destroying a handle of a running thread would end the process).
        static_cast<void>(new std::vector<std::thread>(std::move(helpers_)));
        // The child leaks the vector, because destroying a joinable std::thread terminates the
        // process. It also leaks Shared, because its mutex may have been locked at the fork.
        static_cast<void>(shared_.release());
        helpers_.clear();
        shared_ = std::make_unique<Shared>();
    }
    owner_ = process;
    // With a poller the caller only waits, so a run of 4 parts needs 4 helpers; without one, the
    // caller takes part 0 and 3 helpers suffice.
    const std::int32_t wanted = supervises() ? parts : parts - 1;
    // Helpers are never removed: a team prepared for 8 serves a later run of 4, and the surplus
    // helpers skip it.
    if (wanted <= static_cast<std::int32_t>(helpers_.size())) {
        return;
    }
    helpers_.reserve(static_cast<std::size_t>(wanted));
    while (static_cast<std::int32_t>(helpers_.size()) < wanted) {
        const auto helper = static_cast<std::int32_t>(helpers_.size());
        Shared* const shared = shared_.get();
        try {
            // Each helper keeps its index for life and holds a raw pointer to Shared, which lives
            // as long as the team or is leaked after a fork.
            helpers_.emplace_back([shared, helper] { serve(*shared, helper); });
        } catch (const std::system_error& error) {
            throw std::system_error(error.code(), "thread constructor failed");
        }
    }
}

void WorkerTeam::stop_helpers() {
    if (helpers_.empty()) {
        return;
    }
    {
        // Setting the flag under the mutex keeps a helper that is between its predicate check and
        // its wait from missing the notification.
        const std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->wake.notify_all();
    for (auto& helper : helpers_) {
        helper.join();
    }
    helpers_.clear();
}

void WorkerTeam::dispatch(std::int32_t parts, Trampoline trampoline, const void* task) {
    Shared& shared = *shared_;
    StopPoller* const poller = current_poller();
    const std::int32_t first_helper_part = poller != nullptr ? 0 : 1;
    {
        const std::lock_guard<std::mutex> lock(shared.mutex);
        shared.trampoline = trampoline;
        shared.task = task;
        shared.parts = parts;
        shared.first_helper_part = first_helper_part;
        // unfinished counts only the helpers' parts: for 4 parts without a poller it is 3, since
        // the caller runs part 0 itself.
        shared.unfinished = parts - first_helper_part;
        // The new generation is what wakes the helpers; each helper acts on a given generation
        // once.
        ++shared.generation;
    }
    shared.wake.notify_all();
    if (poller == nullptr) {
        trampoline(task, 0);
        std::unique_lock<std::mutex> lock(shared.mutex);
        shared.done.wait(lock, [&] { return shared.unfinished == 0; });
        return;
    }
    std::unique_lock<std::mutex> lock(shared.mutex);
    const auto interval = std::chrono::nanoseconds(StopPoller::kIntervalNs);
    // On a timeout with parts still running, the lock is dropped around poll so that helpers can
    // still report completion meanwhile.
    while (!shared.done.wait_for(lock, interval, [&] { return shared.unfinished == 0; })) {
        // The parts look at the walk's stop flag; raising it is the poller's business.
        lock.unlock();
        poller->poll();
        lock.lock();
    }
}

void WorkerTeam::serve(Shared& shared, std::int32_t helper) {
    // Both seen and generation start at 0, so a new helper waits for the first dispatch.
    std::uint64_t seen = 0;
    for (;;) {
        Trampoline trampoline = nullptr;
        const void* task = nullptr;
        std::int32_t part = 0;
        {
            std::unique_lock<std::mutex> lock(shared.mutex);
            shared.wake.wait(lock, [&] { return shared.stopping || shared.generation != seen; });
            if (shared.stopping) {
                return;
            }
            seen = shared.generation;
            // When the caller takes part 0, helper 0 runs part 1 and helper 1 runs part 2.
            part = shared.first_helper_part + helper;
            if (part >= shared.parts) {
                // A surplus helper still records the generation as seen; it decrements nothing,
                // because unfinished never counted it.
                continue;  // not needed this time
            }
            trampoline = shared.trampoline;
            task = shared.task;
        }
        trampoline(task, part);
        bool last = false;
        {
            const std::lock_guard<std::mutex> lock(shared.mutex);
            // Only the helper that brings the count to zero wakes the caller, and it does so after
            // releasing the lock.
            last = --shared.unfinished == 0;
        }
        if (last) {
            shared.done.notify_one();
        }
    }
}

}  // namespace kemra
