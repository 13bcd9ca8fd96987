#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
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

// Runs `work(stop)` with the interpreter lock released and lets Ctrl-C stop it.
//
// Python runs signal handlers only on the main thread, and only when that thread asks. So when
// called from the main thread, the work moves to a helper thread while the main thread asks every
// 20 ms; if a handler raises (KeyboardInterrupt from SIGINT), `stop` is set, the work is awaited
// (it checks `stop` between chunks and returns early) and the handler's exception is raised. A
// handler that does not raise lets the work go on. From any other thread the work runs in place:
// no handler could run there anyway.
template <class Work>
void run_interruptibly(Work&& work) {
    std::atomic<bool> stop{false};
    if (PyThread_get_thread_ident() != main_thread_ident()) {
        pybind11::gil_scoped_release unlocked;
        work(stop);
        return;
    }
    std::exception_ptr failure;
    std::optional<pybind11::error_already_set> interrupted;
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
                if (PyErr_CheckSignals() != 0) {
                    interrupted.emplace();
                    stop.store(true, std::memory_order_relaxed);
                }
            }
            lock.lock();
        }
        lock.unlock();
        worker.join();
    }
    if (interrupted) {
        throw std::move(*interrupted);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace kemra
