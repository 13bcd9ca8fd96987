// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <cstring>

#include "api.hpp"

namespace kemra {

// Values every constructor may need, computed once per call by make_context.
struct EffectContext {
    float sample_rate;        // the integer sample rate converted to float32
    std::int32_t channels;    // channel count of the buffer; per-channel state is sized for it
    float frequency_ceiling;  // max(0.499 * sample_rate, 5): upper bound for designed filter frequencies
                              // (the design itself holds them below half the rate, at rates to 10 Hz)
};

// The one place that derives a context: the modules and the native harness both use it, so the
// effects they build see the same values.
KEMRA_API EffectContext make_context(std::int32_t sample_rate, std::int32_t channels);

// How the engine may run an effect's step.
enum class KernelKind {
    // Memoryless and the same for every sample: any contiguous span of samples, on any thread.
    // Writes every NaN as kCanonicalNan (engine/canonical_nan.hpp) in its own pass, so a chain
    // that ends with one needs no pass of its own for that.
    sample,
    // One channel's frames of one block; channels are independent and run on worker threads.
    channel,
    // A range of channels over one block, walked frame by frame. The channels never meet, but
    // they share per-frame work (an oscillator, a coefficient) that a range computes once per
    // frame for all its channels. Each range keeps its own copy of that shared progress, so
    // ranges may run on different threads and the results cannot differ.
    channel_group,
    // All channels of a run of frames; the channels are coupled, so it runs on the calling thread.
    frame,
};

// One effect of a chain: its settings and state, and a step that the engine calls over an
// interleaved, frame-major buffer (channel c of frame f at data[f * channels + c]). The engine
// owns the walk (chunks, blocks, threads); an effect overrides the one step its kind names.
// Steps run with the interpreter lock released, never allocate and never throw; they are called
// block by block in frame order, each block continuing from the state the previous one left.
// An effect's steps may run on any thread, but never two of them at once for the same samples
// or state, and an effect shares no mutable state with another: so the engine is free to choose
// the thread and the moment of every step (chunk by chunk, or one effect a chunk behind the
// next). Effects own their state and are never copied.
class KEMRA_API Effect {
public:
    explicit Effect(KernelKind kind) : kind_(kind) {}
    Effect(const Effect&) = delete;
    Effect& operator=(const Effect&) = delete;
    virtual ~Effect() = default;

    KernelKind kind() const { return kind_; }

    // KernelKind::sample: rewrites `count` consecutive samples.
    virtual void process_samples(float* /*samples*/, std::uint64_t /*count*/) {}
    // KernelKind::sample: writes to `target` what process_samples makes of `count` samples read
    // from `source`, so that the first effect of a chain can read the caller's buffer in the same
    // pass. The spans are either the same or do not overlap.
    virtual void process_samples_from(const float* source, float* target, std::uint64_t count) {
        if (source != target) {
            std::memcpy(target, source, count * sizeof(float));
        }
        process_samples(target, count);
    }
    // KernelKind::channel: rewrites `frames` samples of `channel`, `stride` apart. Touches only
    // that channel's samples and state, so channels may run concurrently.
    virtual void process_channel(float* /*samples*/, std::uint64_t /*frames*/, std::uint64_t /*stride*/,
                                 std::int32_t /*channel*/) {}
    // KernelKind::channel_group: rewrites `frames` frames of channels [first, end) of a buffer
    // of `stride` interleaved channels, starting at `data` (channel 0 of the block's first
    // frame). Touches only those channels' samples and state. The engine keeps the ranges it
    // uses fixed for a whole walk.
    virtual void process_channel_group(float* /*data*/, std::uint64_t /*frames*/, std::uint64_t /*stride*/,
                                       std::int32_t /*first*/, std::int32_t /*end*/) {}
    // KernelKind::channel_group: whether running `parts` ranges of `channels` channels apart is
    // worth repeating the shared per-frame work in every range. When it is not, the engine runs
    // the effect over all channels at once, on one thread.
    virtual bool worth_splitting(std::int32_t /*channels*/, std::int32_t /*parts*/) const { return true; }
    // KernelKind::frame: rewrites `frames` whole frames of `channels` interleaved samples.
    virtual void process_frames(float* /*data*/, std::uint64_t /*frames*/, std::int32_t /*channels*/) {}

    // Returns the state to what construction left (envelopes, lines, phases, filter memories,
    // counters), in the same storage and without allocating, so that the next block is processed
    // exactly as the first block of a freshly built effect. Every effect with state overrides
    // it; the default serves effects without any.
    virtual void reset() {}

    // True when the output depends on where blocks start (a decision taken once per block). A
    // stream that feeds such an effect must keep the block grid of one whole-buffer call.
    virtual bool follows_block_grid() const { return false; }

    // Frames by which the output lags the input, fixed at construction: an effect that looks
    // ahead, or that works in whole partitions, gives at frame n what belongs to frame
    // n - latency(), and its first latency() frames are what its built state makes of silence.
    // The walk itself is unaware of it; whoever hands the result to a caller lines the chain's
    // output up with its input (see EffectChain::latency).
    virtual std::uint64_t latency() const { return 0; }

    // Called by a chain on its last effect with the one to be added after it, before either has
    // run: an effect that can run `next` as part of its own step, giving the bits the two give
    // one after the other for every block and thread split, takes over next's settings and state
    // and returns true, and the chain drops `next`. Most effects cannot.
    virtual bool absorb(Effect& /*next*/) { return false; }

private:
    KernelKind kind_;
};

}  // namespace kemra
