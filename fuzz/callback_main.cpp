// SPDX-License-Identifier: BSD-3-Clause
// What a stream promises an audio callback: once it has processed one chunk at least as long as
// any later one, a call allocates no memory and starts no thread, for every effect type, chunk
// length and worker count, with or without a stop poller watching. Each type is run alone and
// then all of them in one chain, with the team and plan storage a stream keeps, exactly as the
// stream module passes them. Built with the sanitizers by sanitize.sh; the allocation counter is
// the harness's own operator new.

#include <dirent.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "alloc_budget.hpp"
#include "effects/registry.hpp"
#include "engine/chain.hpp"
#include "engine/effect_spec.hpp"
#include "engine/interruption.hpp"
#include "engine/worker_team.hpp"

namespace {

using namespace kemra;

class DefaultsSpec final : public EffectSpec {
public:
    float read_float(const char*, float default_value) override { return default_value; }
    std::int32_t read_int(const char*, std::int32_t default_value) override { return default_value; }
};

// A poller that never finds a request, counting its looks.
class CountingPoller final : public StopPoller {
public:
    int looks = 0;

private:
    void look() noexcept override { ++looks; }
};

int thread_count() {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(tasks);
    }
    return count;
}

// Returns the number of failures printed.
int check(const char* label, const std::vector<const EffectType*>& types, std::uint32_t workers,
          bool polled) {
    constexpr std::int32_t kChannels = 2;
    const std::vector<std::uint64_t> lengths = {4096, 32, 64, 1, 512, 128, 4096, 997, 64};
    EffectChain chain;
    const EffectContext context = make_context(48000, kChannels);
    for (const EffectType* type : types) {
        DefaultsSpec spec;
        chain.push_back(type->build(spec, context));
    }
    WorkerTeam team;
    WalkScratch scratch;
    std::atomic<bool> stop{false};
    WalkSettings settings;
    settings.workers = workers;
    settings.block_size = 256;
    settings.team = &team;
    settings.scratch = &scratch;
    settings.stop = &stop;
    CountingPoller poller;
    const PollerScope scope(polled ? &poller : nullptr);

    std::vector<float> buffer(4096 * kChannels);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        buffer[i] = 0.5f * static_cast<float>((i * 7919) % 2001) / 1000.0f - 0.5f;
    }
    chain.process(buffer.data(), 4096, kChannels, settings);  // the longest chunk, first
    const int threads = thread_count();
    const std::uint64_t before = harness::allocation_count();
    for (int round = 0; round < 20; ++round) {
        for (const std::uint64_t frames : lengths) {
            chain.process(buffer.data(), frames, kChannels, settings);
        }
    }
    const std::uint64_t allocations = harness::allocation_count() - before;
    const int started = thread_count() - threads;
    if (allocations != 0 || started != 0) {
        std::printf("FAIL %-28s workers=%u%s: %llu allocations, %d threads started\n", label, workers,
                    polled ? " polled" : "", static_cast<unsigned long long>(allocations), started);
        return 1;
    }
    return 0;
}

}  // namespace

int main() {
    int failures = 0;
    int cases = 0;
    std::vector<const EffectType*> all;
    for (const EffectType& type : effect_types()) {
        all.push_back(&type);
    }
    for (const std::uint32_t workers : {1u, 2u}) {
        for (const bool polled : {false, true}) {
            for (const EffectType* type : all) {
                failures += check(std::string(type->name).c_str(), {type}, workers, polled);
                ++cases;
            }
            failures += check("every type in one chain", all, workers, polled);
            ++cases;
        }
    }
    std::printf("%d stream cases: %s\n", cases,
                failures == 0 ? "no allocation, no thread started" : "FAILED");
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
