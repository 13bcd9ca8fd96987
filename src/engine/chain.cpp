#include "engine/chain.hpp"

#include <algorithm>

#include "engine/interruption.hpp"
#include "engine/worker_team.hpp"

namespace kemra {
namespace {

thread_local const std::atomic<bool>* current_stop_flag = nullptr;

// What a chunk of all channels may take so that it stays in the per-core cache (1 MiB on the
// machines measured) next to the state of the effects walking it.
constexpr std::uint64_t kChunkBytes = 256 * 1024;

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

// One effect over one chunk of `frames` frames starting at `data`.
void run_effect(Effect& effect, float* data, std::uint64_t frames, std::int32_t channels,
                const WalkSettings& settings, WorkerTeam& team) {
    const auto stride = static_cast<std::uint64_t>(channels);
    switch (effect.kind()) {
        case KernelKind::sample:
            // Memoryless: every thread takes a contiguous run of whole frames.
            team.run([&](std::int32_t part) {
                const Range range = share(frames, team.size(), part);
                effect.process_samples(data + range.first * stride, (range.end - range.first) * stride);
            });
            break;
        case KernelKind::channel:
            team.run([&](std::int32_t part) {
                const StopScope scope(settings.stop);
                const Range range = share(stride, team.size(), part);
                // The channels of one block are visited together so that the block's cache
                // lines, shared by all channels in the interleaved layout, are loaded once.
                for_each_block(frames, settings.block_size, [&](std::uint64_t s, std::uint64_t m) {
                    for (std::uint64_t c = range.first; c < range.end; ++c) {
                        effect.process_channel(data + s * stride + c, m, stride,
                                               static_cast<std::int32_t>(c));
                    }
                });
            });
            break;
        case KernelKind::frame:
            for_each_block(frames, settings.block_size, [&](std::uint64_t s, std::uint64_t m) {
                effect.process_frames(data + s * stride, m, channels);
            });
            break;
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
    for (std::uint64_t s = 0; s < frames;) {
        const std::uint64_t m = std::min(chunk, frames - s);
        for (const auto& effect : effects_) {
            check_stop(settings.stop);
            run_effect(*effect, data + s * stride, m, channels, settings, team);
        }
        s += m;
    }
    check_stop(settings.stop);
}

}  // namespace kemra
