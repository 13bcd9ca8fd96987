// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kemra {

// A fixed team of threads for the length of one walk: the calling thread plus size - 1 helpers,
// started once and reused for every effect and chunk. `run` hands part p of [0, size) to member
// p (the caller takes part 0) and returns when every part is done, so what the parts wrote is
// visible to the caller afterwards. The destructor joins every helper.
class WorkerTeam {
public:
    // Throws std::system_error("thread constructor failed") when a helper cannot start, after
    // joining those that did.
    explicit WorkerTeam(std::int32_t size);
    WorkerTeam(const WorkerTeam&) = delete;
    WorkerTeam& operator=(const WorkerTeam&) = delete;
    ~WorkerTeam();

    std::int32_t size() const { return size_; }

    // `task(part)` must not throw.
    template <class Task>
    void run(const Task& task) {
        if (size_ == 1) {
            task(0);
            return;
        }
        dispatch(&call<Task>, &task);
    }

private:
    using Trampoline = void (*)(const void* task, std::int32_t part);

    template <class Task>
    static void call(const void* task, std::int32_t part) {
        (*static_cast<const Task*>(task))(part);
    }

    void dispatch(Trampoline trampoline, const void* task);
    void serve(std::int32_t part);
    void stop_helpers();

    std::int32_t size_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::uint64_t generation_ = 0;
    std::int32_t unfinished_ = 0;
    bool stopping_ = false;
    Trampoline trampoline_ = nullptr;
    const void* task_ = nullptr;
    std::vector<std::thread> helpers_;
};

}  // namespace kemra
