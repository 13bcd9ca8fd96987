// SPDX-License-Identifier: BSD-3-Clause
#include "engine/worker_team.hpp"

#include <system_error>

namespace kemra {

WorkerTeam::WorkerTeam(std::int32_t size) : size_(size < 1 ? 1 : size) {
    helpers_.reserve(static_cast<std::size_t>(size_ - 1));
    for (std::int32_t part = 1; part < size_; ++part) {
        try {
            helpers_.emplace_back([this, part] { serve(part); });
        } catch (const std::system_error& error) {
            // Never leave a started helper behind: it would outlive the buffer it is given.
            stop_helpers();
            throw std::system_error(error.code(), "thread constructor failed");
        }
    }
}

WorkerTeam::~WorkerTeam() {
    stop_helpers();
}

void WorkerTeam::stop_helpers() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& helper : helpers_) {
        helper.join();
    }
    helpers_.clear();
}

void WorkerTeam::dispatch(Trampoline trampoline, const void* task) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        trampoline_ = trampoline;
        task_ = task;
        unfinished_ = static_cast<std::int32_t>(helpers_.size());
        ++generation_;
    }
    wake_.notify_all();
    trampoline(task, 0);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return unfinished_ == 0; });
}

void WorkerTeam::serve(std::int32_t part) {
    std::uint64_t seen = 0;
    for (;;) {
        Trampoline trampoline = nullptr;
        const void* task = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) {
                return;
            }
            seen = generation_;
            trampoline = trampoline_;
            task = task_;
        }
        trampoline(task, part);
        bool last = false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            last = --unfinished_ == 0;
        }
        if (last) {
            done_.notify_one();
        }
    }
}

}  // namespace kemra
