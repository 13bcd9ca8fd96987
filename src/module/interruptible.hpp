// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <atomic>
#include <exception>
#include <string>

#include <cxxabi.h>

#include <pybind11/pybind11.h>

#include "engine/interruption.hpp"

namespace kemra {

// The thread identifier of the interpreter's main thread, read once.
inline unsigned long main_thread_ident() {
    static const unsigned long ident =
        pybind11::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    return ident;
}

// Takes back the interpreter lock that `state`'s thread released. Once the interpreter is shutting
// down, CPython ends a thread that asks for the lock with pthread_exit, and the unwinding that
// starts cannot pass a noexcept frame (a destructor, a poll) without aborting the process: a
// daemon thread still inside a call when the interpreter exits would end it with SIGABRT. Such
// a thread is parked instead, and the shutdown goes on without it.
// (The thread that shuts the interpreter down takes the lock back as ever, so whether to park is
// left to CPython: only the threads it ends are parked.)
inline void reacquire_lock(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        park_thread();
    }
}

// Releases the interpreter lock for its lifetime; takes it back as reacquire_lock does. Used in
// place of pybind11::gil_scoped_release by every call of the modules that releases the lock.
class Unlocked {
public:
    Unlocked() : state_(PyEval_SaveThread()) {}
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;
    ~Unlocked() { reacquire_lock(state_); }

private:
    PyThreadState* state_;
};

// What a call watches for a request to stop: Python's signal handlers (which run only on the
// main thread; one that raises, as Ctrl-C's does, stops the call with its exception) and, when
// given, a stop object whose is_set() turns true (a threading.Event, set from any thread).
class StopWatch {
public:
    StopWatch() = default;
    explicit StopWatch(const pybind11::object& stop) {
        if (stop.is_none()) {
            return;
        }
        if (!pybind11::hasattr(stop, "is_set")) {
            throw pybind11::type_error(
                "stop must be None or have an is_set() method, like threading.Event, not " +
                std::string(pybind11::str(pybind11::type::of(stop).attr("__name__"))));
        }
        is_set_ = stop.attr("is_set");
    }

    // A stop object is watched, which needs a thread to look at it while the work runs.
    bool watches_object() const { return !is_set_.is_none(); }

    // With the interpreter lock held: throws StopRequested once the stop object is set.
    void check_object() const {
        if (watches_object() && pybind11::bool_(is_set_())) {
            throw StopRequested();
        }
    }

    // With the interpreter lock held: runs pending signal handlers (a handler's exception
    // propagates), then looks at the stop object, so that a handler that only sets the event
    // stops the call at the same look.
    void check() const {
        if (PyErr_CheckSignals() != 0) {
            throw pybind11::error_already_set();
        }
        check_object();
    }

private:
    pybind11::object is_set_ = pybind11::none();
};

// Looks for a stop request on behalf of a walk running on the calling thread, with the
// interpreter lock released: every interval it takes the lock back, runs the signal handlers
// (on the main thread only: Python runs them nowhere else) and asks the stop object. What it
// finds raises the walk's flag and is kept to be raised once the walk has returned.
class CallPoller final : public StopPoller {
public:
    CallPoller(const StopWatch& watch, bool signals, std::atomic<bool>& stop)
        : watch_(watch), signals_(signals), stop_(stop) {}

    // Taken with the interpreter lock held, so that a Python exception is released with it.
    std::exception_ptr take_interruption() { return std::move(interrupted_); }

private:
    void look() noexcept override {
        if (interrupted_) {
            return;  // already stopping
        }
        // As in reacquire_lock: during shutdown the thread is parked rather than unwound.
        PyGILState_STATE state{};
        try {
            state = PyGILState_Ensure();
        } catch (abi::__forced_unwind&) {
            park_thread();
        }
        try {
            if (signals_) {
                watch_.check();
            } else {
                watch_.check_object();
            }
        } catch (abi::__forced_unwind&) {
            park_thread();  // the stop object's Python code waited for the lock during shutdown
        } catch (...) {
            interrupted_ = std::current_exception();
            stop_.store(true, std::memory_order_relaxed);
        }
        PyGILState_Release(state);
    }

    const StopWatch& watch_;
    bool signals_;
    std::atomic<bool>& stop_;
    std::exception_ptr interrupted_;
};

// Runs `work(stop)` on the calling thread with the interpreter lock released, and stops it when
// `watch` says so.
//
// Python runs signal handlers only on the main thread, and only when that thread asks. So on
// the main thread, and on any thread whose call watches a stop object, the walk looks every
// 20 ms (see StopPoller): it takes the lock back, runs the signal handlers (main thread) and
// asks the stop object. When that throws (a handler's KeyboardInterrupt, or StopRequested),
// `stop` is raised, the work returns early (it checks `stop` between chunks, and long steps
// within them) and the exception is raised here. A handler that does not raise lets the work go
// on. A call shorter than the interval never takes the lock back, and no call starts a thread
// to watch: a short call costs no more from the main thread than from any other.
template <class Work>
void run_interruptibly(Work&& work, const StopWatch& watch = StopWatch()) {
    std::atomic<bool> stop{false};
    const bool signals = PyThread_get_thread_ident() == main_thread_ident();
    if (!signals && !watch.watches_object()) {
        const Unlocked unlocked;
        work(stop);
        return;
    }
    CallPoller poller(watch, signals, stop);
    std::exception_ptr failure;
    {
        const Unlocked unlocked;
        const PollerScope scope(&poller);
        try {
            work(stop);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    const std::exception_ptr interrupted = poller.take_interruption();
    if (interrupted) {
        std::rethrow_exception(interrupted);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace kemra
