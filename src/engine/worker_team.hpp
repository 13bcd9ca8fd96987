// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api.hpp"

namespace kemra {

class StopPoller;

// A team of helper threads, started when first needed and kept until the team is destroyed, so
// that a chain fed many short calls starts its threads once. `run` hands part p of [0, parts) to
// a member and returns when every part is done, so what the parts wrote is visible to the caller
// afterwards. The calling thread takes part 0 itself, unless it has a StopPoller installed: then
// the helpers take every part and the caller waits, letting the poller look every interval, so
// that a stop request is looked for however long the parts run. The destructor joins every
// helper.
class KEMRA_API WorkerTeam {
public:
    WorkerTeam() = default;
    WorkerTeam(const WorkerTeam&) = delete;
    WorkerTeam& operator=(const WorkerTeam&) = delete;
    ~WorkerTeam();

    // Starts the helpers a run of `parts` parts from this thread needs. Throws
    // std::system_error("thread constructor failed") when one cannot start; those that did
    // stay for later runs.
    void prepare(std::int32_t parts);

    // `task(part)` must not throw. prepare(parts) must have been called on this thread.
    template <class Task>
    void run(std::int32_t parts, const Task& task) {
        if (parts == 1 && !supervises()) {
            task(0);
            return;
        }
        dispatch(parts, &call<Task>, &task);
    }

private:
    using Trampoline = void (*)(const void* task, std::int32_t part);

    template <class Task>
    static void call(const void* task, std::int32_t part) {
        (*static_cast<const Task*>(task))(part);
    }

    // What the caller and the helpers share. Held apart from the team so that a forked child,
    // which has none of the parent's helpers, can let go of it without touching it (a helper may
    // have held its lock at the fork) and start afresh.
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable done;
        std::uint64_t generation = 0;
        std::int32_t unfinished = 0;
        std::int32_t parts = 0;
        std::int32_t first_helper_part = 1;  // the part helper 0 takes: 1 while the caller takes 0
        bool stopping = false;
        Trampoline trampoline = nullptr;
        const void* task = nullptr;
    };

    static bool supervises();
    void dispatch(std::int32_t parts, Trampoline trampoline, const void* task);
    static void serve(Shared& shared, std::int32_t helper);
    void stop_helpers();

    std::unique_ptr<Shared> shared_ = std::make_unique<Shared>();
    std::vector<std::thread> helpers_;
    long owner_ = 0;  // the process the helpers were started in
};

}  // namespace kemra
