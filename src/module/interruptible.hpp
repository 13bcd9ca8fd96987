// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <pybind11/pybind11.h>

namespace kemra {

// The thread identifier of the interpreter's main thread, read once.
inline unsigned long main_thread_ident() {
    static const unsigned long ident = pybind11::module_::import("threading")
                                           .attr("main_thread")()
                                           .attr("ident")
                                           .cast<unsigned long>();
    return ident;
}

// Thrown when the stop object a call watches says stop; the stream module binds it as Stopped.
class StopRequested : public std::exception {
public:
    const char* what() const noexcept override { return "The call was stopped: its stop event is set."; }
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

// Runs `work(stop)` in place, off the main thread, with a detached thread asking the stop object
// every 20 ms. The work keeps its thread (and its caches), and the end of the call waits for the
// watcher only while it is asking: a watcher not yet scheduled on a busy machine holds nothing up.
template <class Work>
void run_watched_in_place(Work&& work, const StopWatch& watch) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;    // the call is over: the watcher must not ask any more
        bool asking = false;  // the watcher holds the interpreter lock and asks the stop object
        std::atomic<bool> stop{false};
        std::exception_ptr interrupted;
    };
    const auto shared = std::make_shared<Shared>();
    std::exception_ptr failure;
    {
        pybind11::gil_scoped_release unlocked;
        try {
            // `watch` lives as long as the call, and is used only while the call waits for it.
            std::thread([shared, &watch] {
                std::unique_lock<std::mutex> lock(shared->mutex);
                while (!shared->changed.wait_for(lock, std::chrono::milliseconds(20),
                                                 [&] { return shared->done; })) {
                    shared->asking = true;
                    lock.unlock();
                    {
                        pybind11::gil_scoped_acquire locked;
                        try {
                            watch.check_object();
                        } catch (...) {
                            shared->interrupted = std::current_exception();
                            shared->stop.store(true, std::memory_order_relaxed);
                        }
                    }
                    lock.lock();
                    shared->asking = false;
                    shared->changed.notify_all();
                    if (shared->interrupted) {
                        return;
                    }
                }
            }).detach();
        } catch (const std::system_error&) {
            // No thread to spare: run uninterruptibly rather than fail the call.
        }
        try {
            work(shared->stop);
        } catch (...) {
            failure = std::current_exception();
        }
        std::unique_lock<std::mutex> lock(shared->mutex);
        shared->done = true;
        shared->changed.notify_all();
        shared->changed.wait(lock, [&] { return !shared->asking; });
    }
    // Taken out here, so that a Python exception from is_set() is released with the lock held.
    const std::exception_ptr interrupted = std::move(shared->interrupted);
    if (interrupted) {
        std::rethrow_exception(interrupted);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Runs `work(stop)` with the interpreter lock released, and stops it when `watch` says so.
//
// Python runs signal handlers only on the main thread, and only when that thread asks. So when
// called from the main thread, the work moves to a helper thread while the main thread asks every
// 20 ms (the signal handlers, then the stop object, if any); when the watch throws (a handler's
// KeyboardInterrupt, or StopRequested), `stop` is set, the work is awaited (it checks `stop`
// between chunks, and long steps within them, and returns early) and the watch's exception is
// raised. A handler that does not raise lets the work go on. From any other thread the work runs
// in place, watched by a helper thread when there is a stop object.
template <class Work>
void run_interruptibly(Work&& work, const StopWatch& watch = StopWatch()) {
    if (PyThread_get_thread_ident() != main_thread_ident()) {
        if (watch.watches_object()) {
            run_watched_in_place(work, watch);
            return;
        }
        std::atomic<bool> stop{false};
        pybind11::gil_scoped_release unlocked;
        work(stop);
        return;
    }
    std::atomic<bool> stop{false};
    std::exception_ptr failure;
    std::exception_ptr interrupted;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    {
        pybind11::gil_scoped_release unlocked;
        std::thread worker;
        try {
            worker = std::thread([&] {
                try {
                    work(stop);
                } catch (...) {
                    failure = std::current_exception();
                }
                const std::lock_guard<std::mutex> lock(mutex);
                done = true;
                finished.notify_one();
            });
        } catch (const std::system_error&) {
            // No thread to spare: run in place, uninterruptibly, rather than fail the call.
            work(stop);
            return;
        }
        std::unique_lock<std::mutex> lock(mutex);
        while (!finished.wait_for(lock, std::chrono::milliseconds(20), [&] { return done; })) {
            if (interrupted) {
                continue;  // already stopping; wait for the work to notice
            }
            lock.unlock();
            {
                pybind11::gil_scoped_acquire locked;
                try {
                    watch.check();
                } catch (...) {
                    interrupted = std::current_exception();
                    stop.store(true, std::memory_order_relaxed);
                }
            }
            lock.lock();
        }
        lock.unlock();
        worker.join();
    }
    if (interrupted) {
        std::rethrow_exception(interrupted);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace kemra
