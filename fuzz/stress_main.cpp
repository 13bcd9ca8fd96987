// SPDX-License-Identifier: BSD-3-Clause
// Randomised stress of every effect type, meant to run under sanitizers.
//
//   kemra_stress [--seed S] [--iterations N] [--seconds T] [--threads K] [--budget-mb M]
//   kemra_stress --seed S --case I      replay one case verbosely (prints its specs)
//   kemra_stress --table                what NaN / inf / huge parameters do, per type and key
//   kemra_stress --types                the registered type names, one a line, in registry order
//
// Case I of seed S is always the same case, whatever the thread count, so any failure printed
// as "seed S case I" can be replayed alone. Exits non-zero (abort) on a harness failure; the
// sanitizers abort on their own reports.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sanitizer/common_interface_defs.h>

#include "alloc_budget.hpp"
#include "harness.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Slot {
    std::atomic<std::int64_t> case_index{-1};
    std::atomic<std::int64_t> started_ms{0};
    std::string description;
};

std::uint64_t g_seed = 1;
std::vector<std::unique_ptr<Slot>> g_slots;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Printed by the sanitizers' death callback, on SIGABRT (sanitizers run with abort_on_error=1,
// and UBSan does not call the death callback) and by the hang watchdog: which cases were running.
std::atomic<bool> g_printed{false};

thread_local Slot* t_slot = nullptr;  // the harness thread's own slot

void print_slot(const Slot& slot) {
    const std::int64_t index = slot.case_index.load();
    if (index >= 0) {
        std::fprintf(
            stderr,
            "\n=== in flight: seed %llu case %lld (replay: kemra_stress --seed %llu --case %lld)\n%s\n",
            static_cast<unsigned long long>(g_seed), static_cast<long long>(index),
            static_cast<unsigned long long>(g_seed), static_cast<long long>(index), slot.description.c_str());
    }
}

void print_running_cases() {
    if (g_printed.exchange(true)) {
        return;
    }
    // A report raised on a harness thread names its own case; one raised on an effect's worker
    // thread (or a hang) prints every case in flight.
    if (t_slot != nullptr) {
        print_slot(*t_slot);
        std::fflush(stderr);
        return;
    }
    for (const auto& slot : g_slots) {
        print_slot(*slot);
    }
    std::fflush(stderr);
}

std::uint64_t case_seed(std::uint64_t seed, std::uint64_t index) {
    return seed * 0x9E3779B97F4A7C15ull + index;
}

void run_one(Slot& slot, std::uint64_t index, const kemra::harness::Limits& limits,
             std::atomic<std::uint64_t>& built, std::atomic<std::uint64_t>& frames) {
    t_slot = &slot;
    slot.started_ms.store(now_ms());
    slot.case_index.store(static_cast<std::int64_t>(index));
    kemra::harness::RandomChoices choices(case_seed(g_seed, index));
    try {
        const auto outcome = kemra::harness::run_case(choices, limits, slot.description);
        built += outcome.built ? 1 : 0;
        frames += outcome.frames;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "HARNESS FAILURE: unexpected exception: %s\n", error.what());
        print_running_cases();
        std::abort();
    }
    slot.case_index.store(-1);
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t iterations = 2000;
    double seconds = 0.0;
    unsigned threads = 1;
    std::int64_t single_case = -1;
    std::size_t budget_mb = 64;
    bool table = false;
    for (int i = 1; i < argc; ++i) {
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "missing value after %s\n", argv[i]);
                std::exit(2);
            }
            return argv[++i];
        };
        if (!std::strcmp(argv[i], "--seed")) {
            g_seed = std::strtoull(value(), nullptr, 10);
        } else if (!std::strcmp(argv[i], "--iterations")) {
            iterations = std::strtoull(value(), nullptr, 10);
        } else if (!std::strcmp(argv[i], "--seconds")) {
            seconds = std::strtod(value(), nullptr);
        } else if (!std::strcmp(argv[i], "--threads")) {
            threads = static_cast<unsigned>(std::strtoul(value(), nullptr, 10));
        } else if (!std::strcmp(argv[i], "--case")) {
            single_case = std::strtoll(value(), nullptr, 10);
        } else if (!std::strcmp(argv[i], "--budget-mb")) {
            budget_mb = std::strtoull(value(), nullptr, 10);
        } else if (!std::strcmp(argv[i], "--table")) {
            table = true;
        } else if (!std::strcmp(argv[i], "--types")) {
            for (const kemra::EffectType& type : kemra::effect_types()) {
                std::printf("%.*s\n", static_cast<int>(type.name.size()), type.name.data());
            }
            return 0;
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    kemra::harness::set_allocation_budget(budget_mb << 20);
    if (table) {
        kemra::harness::print_nonfinite_table();
        return 0;
    }
    threads = std::max(1u, threads);
    for (unsigned t = 0; t < threads; ++t) {
        g_slots.push_back(std::make_unique<Slot>());
    }
    __sanitizer_set_death_callback(print_running_cases);
    std::signal(SIGABRT, [](int) {
        print_running_cases();
        std::signal(SIGABRT, SIG_DFL);
        std::raise(SIGABRT);
    });

    kemra::harness::Limits limits;
    std::atomic<std::uint64_t> built{0};
    std::atomic<std::uint64_t> frames{0};
    if (single_case >= 0) {
        limits.verbose = true;
        run_one(*g_slots[0], static_cast<std::uint64_t>(single_case), limits, built, frames);
        std::printf("case %lld passed (%s)\n", static_cast<long long>(single_case),
                    built.load() ? "built and ran" : "a size was refused while building");
        return 0;
    }

    // A case takes milliseconds; one that runs for a minute is a hang.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        while (!done.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            for (const auto& slot : g_slots) {
                if (slot->case_index.load() >= 0 && now_ms() - slot->started_ms.load() > 60'000) {
                    std::fprintf(stderr, "HARNESS FAILURE: a case has run for more than 60 s\n");
                    print_running_cases();
                    std::abort();
                }
            }
        }
    });

    const auto start = Clock::now();
    std::atomic<std::uint64_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (;;) {
                if (seconds > 0.0 && std::chrono::duration<double>(Clock::now() - start).count() > seconds) {
                    return;
                }
                const std::uint64_t index = next++;
                if (index >= iterations) {
                    return;
                }
                run_one(*g_slots[t], index, limits, built, frames);
            }
        });
    }
    for (auto& thread : pool) {
        thread.join();
    }
    done = true;
    watchdog.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const std::uint64_t ran = std::min<std::uint64_t>(next.load(), iterations);
    std::printf(
        "seed %llu: %llu cases in %.1f s on %u thread(s): %llu chains built and run, "
        "%llu refused a size while building; %llu frames processed; no failure\n",
        static_cast<unsigned long long>(g_seed), static_cast<unsigned long long>(ran), elapsed, threads,
        static_cast<unsigned long long>(built.load()), static_cast<unsigned long long>(ran - built.load()),
        static_cast<unsigned long long>(frames.load()));
    return 0;
}
