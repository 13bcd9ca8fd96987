// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "api.hpp"
#include "engine/effect.hpp"

namespace kemra {

class WorkerTeam;

// Where a walk with several threads lays out its plan (the runs of the chain, the measured costs,
// the stages). A caller that walks again and again (a stream) keeps one, so that once its first
// call has run, its calls allocate nothing.
class KEMRA_API WalkScratch {
public:
    struct Storage;

    WalkScratch();
    WalkScratch(const WalkScratch&) = delete;
    WalkScratch& operator=(const WalkScratch&) = delete;
    ~WalkScratch();

    Storage& storage() { return *storage_; }

private:
    std::unique_ptr<Storage> storage_;
};

// How one call walks a chain over a buffer.
struct WalkSettings {
    std::uint64_t block_size = 2048;  // frames per block, at least 1
    std::uint32_t workers = 1;        // threads for channel steps, at least 1
    // Frames per chunk; 0 picks a cache-sized whole number of blocks. Rounded up to whole blocks.
    std::uint64_t chunk_frames = 0;
    // When set, the walk checks it between chunks and effects (and long steps poll it) and ends
    // the call with Interrupted once it reads true.
    const std::atomic<bool>* stop = nullptr;
    // When set, the threads of channel steps come from this team, kept between calls; else the
    // call starts its own and joins them before it returns.
    WorkerTeam* team = nullptr;
    // When set, the plan of a walk with several threads is laid out here, kept between calls.
    WalkScratch* scratch = nullptr;
};

// Thrown by a walk that was asked to stop; the buffer and the effects' state are then partly
// processed and must be discarded.
class KEMRA_API Interrupted : public std::runtime_error {
public:
    Interrupted() : std::runtime_error("The call was interrupted.") {}
};

// The effects of one call, owned in list order and destroyed last first.
class KEMRA_API EffectChain {
public:
    EffectChain() = default;
    EffectChain(const EffectChain&) = delete;
    EffectChain& operator=(const EffectChain&) = delete;
    ~EffectChain() { clear(); }

    void reserve(std::size_t count) { effects_.reserve(count); }
    // Appends `effect`, or lets the last effect take it in (Effect::absorb), so size() counts
    // the steps the walk runs, which may be fewer than the effects pushed.
    void push_back(std::unique_ptr<Effect> effect) {
        if (!effects_.empty() && effects_.back()->absorb(*effect)) {
            return;
        }
        effects_.push_back(std::move(effect));
    }
    void clear() {
        while (!effects_.empty()) {
            effects_.pop_back();
        }
    }
    std::size_t size() const { return effects_.size(); }
    bool follows_block_grid() const;
    // The frames by which the chain's output lags its input: the sum of its effects' latencies.
    // Effects after one with latency see its delayed output, so the sum is exact. A caller that
    // returns aligned output walks the input followed by this many frames of silence and drops
    // the first this many frames of the result.
    std::uint64_t latency() const;
    // Every effect back to its state when built, in list order.
    void reset() {
        for (const auto& effect : effects_) {
            effect->reset();
        }
    }

    // Runs the chain over `frames` frames of `channels` interleaved samples, in place. The
    // buffer is walked in chunks of whole blocks: every effect runs over chunk k before any
    // runs over chunk k + 1, so a chunk stays in cache across the chain. Each effect sees the
    // blocks of one whole-buffer walk, from frame 0, and the result is the same for every chunk
    // size and worker count. Threads, if any, come from the settings' team, or are started
    // for the call and joined before this returns. With several threads, effects run a chunk apart on
    // different threads (see chain.cpp), which leaves every step's order, and so every bit of
    // the result, unchanged.
    void process(float* data, std::uint64_t frames, std::int32_t channels,
                 const WalkSettings& settings) const;
    // The same over the samples at `source`, written to `data` (which must not overlap them
    // unless it is the same buffer): the copy is made chunk by chunk as the walk reaches it, by
    // the first effect itself when that is a sample step, so the caller's buffer is read once.
    void process(const float* source, float* data, std::uint64_t frames, std::int32_t channels,
                 const WalkSettings& settings) const;

private:
    std::vector<std::unique_ptr<Effect>> effects_;
};

}  // namespace kemra
