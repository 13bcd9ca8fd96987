// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

#include "api.hpp"

namespace kemra {

// A stop request that the calling thread has to go and look for itself. Python runs its signal
// handlers only when the main thread asks, with the interpreter lock held, so a walk started from
// Python cannot be told to stop by another thread: it has to look now and then. The walk looks
// through stop_requested(), on the thread that installed the poller, and look() runs only once
// `kIntervalNs` have passed since the last look (one coarse clock read per check, so a short call
// never looks at all). look() raises the walk's stop flag when it finds a request.
class KEMRA_API StopPoller {
public:
    static constexpr std::int64_t kIntervalNs = 20'000'000;

    StopPoller();
    StopPoller(const StopPoller&) = delete;
    StopPoller& operator=(const StopPoller&) = delete;

    // Looks when the interval has passed since the last look.
    void poll_if_due() noexcept;
    // Looks now, and starts the interval again.
    void poll() noexcept;

protected:
    ~StopPoller() = default;
    virtual void look() noexcept = 0;

private:
    std::int64_t next_ns_;
};

// True once the walk running on this thread has been asked to stop. A step that can run for a
// long time on a short buffer (thousands of filter sections per sample) polls it every so often
// and returns early; the walk then abandons the call, so the state it leaves does not matter.
// Outside a walk, or for a walk without a stop flag, it is always false. On the thread that
// installed a StopPoller, it first lets the poller look when its interval has passed.
KEMRA_API bool stop_requested() noexcept;

// Makes `flag` (may be null) the flag stop_requested() reads on this thread, for its lifetime.
class KEMRA_API StopScope {
public:
    explicit StopScope(const std::atomic<bool>* flag) noexcept;
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;
    ~StopScope();

private:
    const std::atomic<bool>* previous_;
};

// Makes `poller` (may be null) the poller of this thread, for its lifetime.
class KEMRA_API PollerScope {
public:
    explicit PollerScope(StopPoller* poller) noexcept;
    PollerScope(const PollerScope&) = delete;
    PollerScope& operator=(const PollerScope&) = delete;
    ~PollerScope();

private:
    StopPoller* previous_;
};

// The poller of this thread, or null.
KEMRA_API StopPoller* current_poller() noexcept;

// Thrown when what a call watches besides the walk's flag (a stop event handed in by its caller)
// says stop; the stream module binds it as Stopped.
class KEMRA_API StopRequested : public std::exception {
public:
    const char* what() const noexcept override { return "The call was stopped: its stop event is set."; }
};

// Parks the calling thread for good: it never runs again, and the process ends around it. For a
// thread that must not unwind (the interpreter ends the threads that ask for its lock while it
// shuts down by unwinding them, which a noexcept frame turns into an abort).
[[noreturn]] KEMRA_API void park_thread() noexcept;

}  // namespace kemra
