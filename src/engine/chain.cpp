#include "engine/chain.hpp"

#include <algorithm>

#include "engine/interruption.hpp"
#include "engine/worker_team.hpp"

namespace kemra {
namespace {

thread_local const std::atomic<bool>* current_stop_flag = nullptr;

// What a chunk of all channels may take. On the machines measured (1 MiB of L2 per core) the full
// chain of every type ran fastest with chunks of 64 to 128 KiB, which leave room in the cache for
// the effects' own state (delay lines, filter sections) next to the chunk; see bench/bench_walk.py.
constexpr std::uint64_t kChunkBytes = 64 * 1024;

std::uint64_t chunk_frames_for(const WalkSettings& settings, std::int32_t channels) {
    const std::uint64_t block = settings.block_size;
    std::uint64_t wanted = settings.chunk_frames;
    if (wanted == 0) {
        wanted = kChunkBytes / (static_cast<std::uint64_t>(channels) * sizeof(float));
    }
    if (wanted <= block) {
        return block;
    }
    // Whole blocks keep every block of the whole-buffer walk inside one chunk.
    const std::uint64_t blocks = wanted / block + (wanted % block != 0 ? 1 : 0);
    return blocks > UINT64_MAX / block ? UINT64_MAX : blocks * block;
}

// Channel steps share the channels out over at most min(channels, workers) threads; a channel
// keeps its part for the whole call.
std::int32_t team_size(const WalkSettings& settings, std::int32_t channels) {
    if (channels < 2 || settings.workers < 2) {
        return 1;
    }
    return static_cast<std::int32_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(channels), settings.workers));
}

bool needs_team(const std::vector<std::unique_ptr<Effect>>& effects) {
    return std::any_of(effects.begin(), effects.end(),
                       [](const auto& effect) { return effect->kind() != KernelKind::frame; });
}

// Calls body(first_frame, frame_count) for the blocks of a chunk, in frame order. The one
// block loop of the core.
template <class Body>
void for_each_block(std::uint64_t frames, std::uint64_t block_size, const Body& body) {
    for (std::uint64_t s = 0; s < frames;) {
        const std::uint64_t m = std::min(block_size, frames - s);
        body(s, m);
        s += m;
    }
}

// [first, end) of `count` items for part `part` of `parts`: consecutive ranges, the first
// count % parts of them one longer.
struct Range {
    std::uint64_t first;
    std::uint64_t end;
};

Range share(std::uint64_t count, std::int32_t parts, std::int32_t part) {
    const auto n = static_cast<std::uint64_t>(parts);
    const auto i = static_cast<std::uint64_t>(part);
    const std::uint64_t base = count / n;
    const std::uint64_t extra = count % n;
    const std::uint64_t first = i * base + std::min(i, extra);
    return {first, first + base + (i < extra ? 1 : 0)};
}

void check_stop(const std::atomic<bool>* stop) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
        throw Interrupted();
    }
}

using EffectList = std::vector<std::unique_ptr<Effect>>;

// Effects [first, end) of the chain over one chunk of `frames` frames at `data`, on this thread:
// sample steps over `samples` (a contiguous run of the chunk's samples, all of it on a single
// thread), channel steps over channels [channel_first, channel_end), frame steps over whole
// frames. Every effect sees the blocks of the chunk, in frame order.
struct ChunkPart {
    float* data;
    std::uint64_t frames;
    std::int32_t channels;
    Range samples;
    Range channel_range;
};

void run_on_chunk(const EffectList& effects, std::size_t first, std::size_t end, const ChunkPart& part,
                  std::uint64_t block_size) {
    const auto stride = static_cast<std::uint64_t>(part.channels);
    for (std::size_t i = first; i < end; ++i) {
        Effect& effect = *effects[i];
        switch (effect.kind()) {
            case KernelKind::sample:
                // Memoryless, so blocks do not matter: one contiguous run.
                effect.process_samples(part.data + part.samples.first, part.samples.end - part.samples.first);
                break;
            case KernelKind::channel:
                // The channels of one block are visited together so that the block's cache
                // lines, shared by all channels in the interleaved layout, are loaded once.
                for_each_block(part.frames, block_size, [&](std::uint64_t s, std::uint64_t m) {
                    for (std::uint64_t c = part.channel_range.first; c < part.channel_range.end; ++c) {
                        effect.process_channel(part.data + s * stride + c, m, stride,
                                               static_cast<std::int32_t>(c));
                    }
                });
                break;
            case KernelKind::channel_group:
                for_each_block(part.frames, block_size, [&](std::uint64_t s, std::uint64_t m) {
                    effect.process_channel_group(part.data + s * stride, m, stride,
                                                 static_cast<std::int32_t>(part.channel_range.first),
                                                 static_cast<std::int32_t>(part.channel_range.end));
                });
                break;
            case KernelKind::frame:
                for_each_block(part.frames, block_size, [&](std::uint64_t s, std::uint64_t m) {
                    effect.process_frames(part.data + s * stride, m, part.channels);
                });
                break;
        }
        if (stop_requested()) {
            return;
        }
    }
}

// Calls body(chunk_data, chunk_frames) for the chunks of the buffer, in order, until a stop is
// requested.
template <class Body>
void for_each_chunk(float* data, std::uint64_t frames, std::int32_t channels, std::uint64_t chunk,
                    const Body& body) {
    const auto stride = static_cast<std::uint64_t>(channels);
    for (std::uint64_t s = 0; s < frames && !stop_requested();) {
        const std::uint64_t m = std::min(chunk, frames - s);
        body(data + s * stride, m);
        s += m;
    }
}

}  // namespace

bool stop_requested() noexcept {
    const std::atomic<bool>* flag = current_stop_flag;
    return flag != nullptr && flag->load(std::memory_order_relaxed);
}

StopScope::StopScope(const std::atomic<bool>* flag) noexcept : previous_(current_stop_flag) {
    current_stop_flag = flag;
}

StopScope::~StopScope() {
    current_stop_flag = previous_;
}

bool EffectChain::follows_block_grid() const {
    return std::any_of(effects_.begin(), effects_.end(),
                       [](const auto& effect) { return effect->follows_block_grid(); });
}

void EffectChain::process(float* data, std::uint64_t frames, std::int32_t channels,
                          const WalkSettings& settings) const {
    if (frames == 0 || effects_.empty()) {
        return;
    }
    WorkerTeam team(needs_team(effects_) ? team_size(settings, channels) : 1);
    const StopScope scope(settings.stop);
    const std::uint64_t chunk = chunk_frames_for(settings, channels);
    const auto stride = static_cast<std::uint64_t>(channels);
    const Range all_channels{0, stride};

    if (team.size() == 1) {
        // Every effect over chunk k before any effect over chunk k + 1.
        for_each_chunk(data, frames, channels, chunk, [&](float* p, std::uint64_t m) {
            run_on_chunk(effects_, 0, effects_.size(), {p, m, channels, {0, m * stride}, all_channels},
                         settings.block_size);
        });
        check_stop(settings.stop);
        return;
    }

    // With several threads, waking the team once per chunk and effect costs more than the cache
    // saves, above all when the cores are shared. So the chain is cut into runs of effects of one
    // kind, and the team is woken once per run: each member walks its share of every chunk
    // through the whole run (channel steps: its channels; sample steps: its frames), while runs
    // of frame steps walk the chunks on this thread. The result is the same as the chunk-major
    // order, since no step reads what another thread's share of a run writes.
    for (std::size_t first = 0; first < effects_.size();) {
        const KernelKind kind = effects_[first]->kind();
        std::size_t end = first + 1;
        while (end < effects_.size() && effects_[end]->kind() == kind) {
            ++end;
        }
        if (kind == KernelKind::frame) {
            for_each_chunk(data, frames, channels, chunk, [&](float* p, std::uint64_t m) {
                run_on_chunk(effects_, first, end, {p, m, channels, {0, m * stride}, all_channels},
                             settings.block_size);
            });
        } else {
            team.run([&](std::int32_t member) {
                const StopScope member_scope(settings.stop);
                const Range channel_share = share(stride, team.size(), member);
                for_each_chunk(data, frames, channels, chunk, [&](float* p, std::uint64_t m) {
                    const Range frame_share = share(m, team.size(), member);
                    const Range samples{frame_share.first * stride, frame_share.end * stride};
                    run_on_chunk(effects_, first, end, {p, m, channels, samples, channel_share},
                                 settings.block_size);
                });
            });
        }
        check_stop(settings.stop);
        first = end;
    }
}

}  // namespace kemra
