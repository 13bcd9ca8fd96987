// SPDX-License-Identifier: BSD-3-Clause
// Asks running walks to stop and checks that they do: the walk throws Interrupted soon after the
// flag is raised, joins its threads (the sanitizers report anything left running or leaked), and
// a walk whose flag stays down runs to the end. Built with the sanitizers by sanitize.sh.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "effects/registry.hpp"
#include "engine/chain.hpp"
#include "engine/effect_spec.hpp"
#include "engine/interruption.hpp"

namespace {

using namespace kemra;

// Every key at its default, except "stages".
class StagesSpec final : public EffectSpec {
public:
    explicit StagesSpec(std::int32_t stages) : stages_(stages) {}
    float read_float(const char*, float default_value) override { return default_value; }
    std::int32_t read_int(const char*, std::int32_t default_value) override {
        return stages_ != 0 ? stages_ : default_value;
    }

private:
    std::int32_t stages_;
};

struct Case {
    const char* label;
    std::vector<const char*> types;
    std::int32_t stages;  // 0: defaults
    std::uint64_t frames;
    std::int32_t channels;
    std::uint32_t workers;
};

// A case's chain, buffer and settings, ready to walk.
struct Walk {
    explicit Walk(const Case& c)
        : frames(c.frames),
          channels(c.channels),
          buffer(c.frames * static_cast<std::uint64_t>(c.channels), 0.25f) {
        const EffectContext context = make_context(48000, c.channels);
        for (const char* type : c.types) {
            StagesSpec spec(c.stages);
            chain.push_back(find_effect_builder(type)(spec, context));
        }
        settings.workers = c.workers;
        settings.stop = &stop;
    }

    // True when the walk was interrupted.
    bool run() {
        try {
            chain.process(buffer.data(), frames, channels, settings);
        } catch (const Interrupted&) {
            return true;
        }
        return false;
    }

    std::uint64_t frames;
    std::int32_t channels;
    EffectChain chain;
    std::vector<float> buffer;
    std::atomic<bool> stop{false};
    WalkSettings settings;
};

// Runs the case with the flag raised after `delay` (or never, for a negative delay); returns
// whether the walk was interrupted and prints how long after the request it returned.
bool run(const Case& c, std::chrono::milliseconds delay) {
    Walk walk(c);
    std::atomic<bool>& stop = walk.stop;
    std::atomic<std::int64_t> raised_at{0};
    std::thread raiser;
    if (delay.count() >= 0) {
        raiser = std::thread([&] {
            std::this_thread::sleep_for(delay);
            raised_at = std::chrono::steady_clock::now().time_since_epoch().count();
            stop = true;
        });
    }
    const bool interrupted = walk.run();
    const auto returned = std::chrono::steady_clock::now().time_since_epoch().count();
    if (raiser.joinable()) {
        raiser.join();
    }
    if (interrupted) {
        const double ms = static_cast<double>(returned - raised_at.load()) * 1e-6;
        std::printf("%-40s interrupted %.1f ms after the request\n", c.label, ms);
    } else {
        std::printf("%-40s ran to the end\n", c.label);
    }
    return interrupted;
}

// Stands for Python's signal handlers: the walk's own thread finds the request when it looks,
// which it does every poller interval, however long the walk's steps or its team's parts run.
class RequestAfter final : public StopPoller {
public:
    RequestAfter(std::atomic<bool>& stop, std::chrono::steady_clock::time_point when)
        : stop_(stop), when_(when) {}
    std::chrono::steady_clock::time_point raised_at{};
    int looks = 0;

private:
    void look() noexcept override {
        ++looks;
        if (std::chrono::steady_clock::now() >= when_ && !stop_.load()) {
            raised_at = std::chrono::steady_clock::now();
            stop_.store(true);
        }
    }
    std::atomic<bool>& stop_;
    std::chrono::steady_clock::time_point when_;
};

// The case with the request found by the walk's own thread 50 ms in; true when it stopped
// within a few poller intervals of that.
bool run_polled(const Case& c) {
    Walk walk(c);
    RequestAfter poller(walk.stop, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    bool interrupted = false;
    {
        const PollerScope scope(&poller);
        interrupted = walk.run();
    }
    const auto returned = std::chrono::steady_clock::now();
    if (!interrupted) {
        std::printf("%-40s polled: ran to the end (%d looks)\n", c.label, poller.looks);
        return false;
    }
    const double ms = std::chrono::duration<double, std::milli>(returned - poller.raised_at).count();
    std::printf("%-40s polled: %d looks, returned %.1f ms after the request\n", c.label, poller.looks, ms);
    return ms < 1000.0;
}

}  // namespace

int main() {
    const std::vector<Case> cases = {
        {"lowpass, 2^24 stages, 16 frames", {"lowpass"}, 1 << 24, 16, 2, 1},
        {"lowpass, 2^24 stages, 16 frames, 2 workers", {"lowpass"}, 1 << 24, 16, 2, 2},
        {"chorus, compressor, gain, 10 min stereo", {"chorus", "compressor", "gain"}, 0, 48000 * 600, 2, 1},
        {"gain, limiter, pan, 10 min stereo, 2 workers", {"gain", "limiter", "pan"}, 0, 48000 * 600, 2, 2},
    };
    int failures = 0;
    for (const Case& c : cases) {
        if (!run(c, std::chrono::milliseconds(50))) {
            std::printf("FAIL: the walk did not stop\n");
            ++failures;
        }
    }
    for (const Case& c : cases) {
        if (!run_polled(c)) {
            std::printf("FAIL: the walk did not stop when its poller found the request\n");
            ++failures;
        }
    }
    // A flag that stays down changes nothing.
    const Case short_case{
        "gain, limiter, 1 s stereo, 2 workers, no request", {"gain", "limiter"}, 0, 48000, 2, 2};
    if (run(short_case, std::chrono::milliseconds(-1))) {
        std::printf("FAIL: interrupted without a request\n");
        ++failures;
    }
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
