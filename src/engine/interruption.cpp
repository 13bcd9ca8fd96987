// SPDX-License-Identifier: BSD-3-Clause
#include "engine/interruption.hpp"

#include <time.h>
#include <unistd.h>

namespace kemra {
namespace {

thread_local const std::atomic<bool>* current_stop_flag = nullptr;
thread_local StopPoller* current_stop_poller = nullptr;

// The coarse clock is read from memory the kernel keeps current (a few nanoseconds, no system
// call); its resolution of a few milliseconds is plenty for an interval of twenty.
std::int64_t now_ns() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

StopPoller::StopPoller() : next_ns_(now_ns() + kIntervalNs) {}

void StopPoller::poll_if_due() noexcept {
    if (now_ns() >= next_ns_) {
        poll();
    }
}

void StopPoller::poll() noexcept {
    look();
    next_ns_ = now_ns() + kIntervalNs;
}

bool stop_requested() noexcept {
    const std::atomic<bool>* flag = current_stop_flag;
    if (flag == nullptr) {
        return false;
    }
    if (current_stop_poller != nullptr) {
        current_stop_poller->poll_if_due();
    }
    return flag->load(std::memory_order_relaxed);
}

StopScope::StopScope(const std::atomic<bool>* flag) noexcept : previous_(current_stop_flag) {
    current_stop_flag = flag;
}

StopScope::~StopScope() {
    current_stop_flag = previous_;
}

PollerScope::PollerScope(StopPoller* poller) noexcept : previous_(current_stop_poller) {
    current_stop_poller = poller;
}

PollerScope::~PollerScope() {
    current_stop_poller = previous_;
}

StopPoller* current_poller() noexcept {
    return current_stop_poller;
}

void park_thread() noexcept {
    for (;;) {
        pause();
    }
}

}  // namespace kemra
