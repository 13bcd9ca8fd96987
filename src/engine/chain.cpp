// SPDX-License-Identifier: BSD-3-Clause
#include "engine/chain.hpp"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

#include "engine/canonical_nan.hpp"
#include "engine/interruption.hpp"
#include "engine/worker_team.hpp"

namespace kemra {
namespace {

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

void check_stop() {
    if (stop_requested()) {
        throw Interrupted();
    }
}

using EffectList = std::vector<std::unique_ptr<Effect>>;

// Effects [first, end) of the chain over one chunk of `frames` frames at `data`, on this thread:
// sample steps over `samples` (a contiguous run of the chunk's samples, all of it on a single
// thread), channel steps over channels [channel_first, channel_end), frame steps over whole
// frames. Every effect sees the blocks of the chunk, in frame order. When `source` is set, the
// first effect is a sample step and reads its samples from there (the same offsets as `data`),
// which spares the copy of the caller's buffer a pass of its own.
struct ChunkPart {
    float* data;
    std::uint64_t frames;
    std::int32_t channels;
    Range samples;
    Range channel_range;
    const float* source = nullptr;
};

void run_on_chunk(const EffectList& effects, std::size_t first, std::size_t end, const ChunkPart& part,
                  std::uint64_t block_size) {
    const auto stride = static_cast<std::uint64_t>(part.channels);
    for (std::size_t i = first; i < end; ++i) {
        Effect& effect = *effects[i];
        switch (effect.kind()) {
            case KernelKind::sample:
                // Memoryless, so blocks do not matter: one contiguous run.
                if (i == first && part.source != nullptr) {
                    effect.process_samples_from(part.source + part.samples.first,
                                                part.data + part.samples.first,
                                                part.samples.end - part.samples.first);
                } else {
                    effect.process_samples(part.data + part.samples.first,
                                           part.samples.end - part.samples.first);
                }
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
    // After the chain's last effect, the samples that effect wrote get the one NaN, in the same
    // ranges and on the same thread: see canonicalise_nans. A sample step writes it itself, in
    // its own pass over the samples.
    if (end == effects.size() && end > first) {
        switch (effects[end - 1]->kind()) {
            case KernelKind::sample: break;
            case KernelKind::channel:
            case KernelKind::channel_group:
                canonicalise_nans(part.data, part.frames, stride, part.channel_range.first,
                                  part.channel_range.end);
                break;
            case KernelKind::frame: canonicalise_nans(part.data, part.frames * stride); break;
        }
    }
}

// The chunks of one walk: chunk k holds frames [k * size, min((k + 1) * size, frames)).
struct Chunks {
    float* data;
    const float* source;  // the caller's samples when they are still to be copied in, else null
    std::uint64_t frames;
    std::int32_t channels;
    std::uint64_t size;

    std::uint64_t count() const { return frames / size + (frames % size != 0 ? 1 : 0); }
    std::uint64_t first_frame(std::uint64_t k) const { return k * size; }
    std::uint64_t length(std::uint64_t k) const { return std::min(size, frames - first_frame(k)); }
    std::uint64_t offset(std::uint64_t k) const {
        return first_frame(k) * static_cast<std::uint64_t>(channels);
    }
    float* at(std::uint64_t k) const { return data + offset(k); }
    const float* source_at(std::uint64_t k) const { return source == nullptr ? nullptr : source + offset(k); }

    // Copies chunk k of the caller's samples in, when that is still to be done.
    void copy_in(std::uint64_t k) const {
        if (source != nullptr) {
            std::memcpy(at(k), source_at(k),
                        length(k) * static_cast<std::uint64_t>(channels) * sizeof(float));
        }
    }
};

// Every effect over chunk k on this thread, the caller's samples copied in first (by the first
// effect itself when it is a sample step).
void run_whole_chunk(const EffectList& effects, const Chunks& chunks, std::uint64_t k,
                     std::uint64_t block_size) {
    const std::uint64_t m = chunks.length(k);
    const auto stride = static_cast<std::uint64_t>(chunks.channels);
    ChunkPart part{chunks.at(k), m, chunks.channels, {0, m * stride}, {0, stride}};
    if (effects.front()->kind() == KernelKind::sample) {
        part.source = chunks.source_at(k);
    } else {
        chunks.copy_in(k);
    }
    run_on_chunk(effects, 0, effects.size(), part, block_size);
}

// Calls body(chunk) for the chunks of the buffer, in order, until a stop is requested.
template <class Body>
void for_each_chunk(const Chunks& chunks, std::uint64_t first, const Body& body) {
    const std::uint64_t count = chunks.count();
    for (std::uint64_t k = first; k < count && !stop_requested(); ++k) {
        body(k);
    }
}

// ---- Pipelined walk --------------------------------------------------------------------------
//
// With several threads, the chain is cut into segments (maximal runs of sample steps, of channel
// steps, or of frame steps), and each segment into units: a share of each chunk's frames for
// sample steps, a share of the channels for channel steps, and one unit for frame steps, whose
// channels meet. The units go to the threads in consecutive runs whose measured costs balance,
// and each thread's run forms a stage. The stages make a pipeline over the chunks:
// stage s works on chunk k while stage s + 1 works on chunk k - 1, and stage s + 1 takes chunk k
// only once stage s has finished it. So every unit sees a chunk after every unit before it in
// the chain, exactly as in the chunk-major walk, each effect's state is touched by one thread at
// a time in chunk order, and neighbouring stages work on different chunks, so that two threads
// seldom write the same cache lines. The team is woken once for the whole walk.

enum class Split { frames, channels, whole };

struct Segment {
    std::size_t first;
    std::size_t end;
    Split split;
};

// Below this processor time per sample (as measured on one chunk), a channel-group step is not
// split over threads. Its channels are interleaved, so threads that share them pass every cache
// line of every chunk from core to core, and light steps (a biquad, a follower without a power
// call) then cost more split than whole: two workers ran them up to 1.6 times slower than one.
// Steps heavy enough to split (modulated delays, the de-esser, the compressor: 8 to 12 ns a
// sample) came out 0.6 to 0.9 times the one-worker time; the transient shaper (5 to 6 ns) up to
// 1.25 times. Either way the results are the same.
constexpr double kSplitWorthSecondsPerSample = 7e-9;
// The same for a chain that is one run of sample steps, which splits frames rather than channels:
// a gain or a clip (under a nanosecond a sample) gained nothing from a second thread, distortion
// (about 18) ran in 0.55 to 0.7 of the time.
constexpr double kSplitWorthSecondsPerSampleRun = 2e-9;

// The segments of the chain. With `costs` (each effect's seconds over a chunk of
// `measured_samples`), channel-group steps lighter than kSplitWorthSecondsPerSample run whole.
// Written into `segments`, whose storage is kept.
void segments_of(std::vector<Segment>& segments, const EffectList& effects, std::int32_t channels,
                 std::int32_t parts, const std::vector<double>* costs = nullptr,
                 double measured_samples = 0.0) {
    segments.clear();
    auto split_of = [&](std::size_t i) {
        const Effect& effect = *effects[i];
        switch (effect.kind()) {
            case KernelKind::sample: return Split::frames;
            case KernelKind::channel: return Split::channels;
            case KernelKind::channel_group:
                if (costs != nullptr && (*costs)[i] < kSplitWorthSecondsPerSample * measured_samples) {
                    return Split::whole;
                }
                return effect.worth_splitting(channels, parts) ? Split::channels : Split::whole;
            case KernelKind::frame: break;
        }
        return Split::whole;
    };
    for (std::size_t first = 0; first < effects.size();) {
        const Split split = split_of(first);
        std::size_t end = first + 1;
        while (end < effects.size() && split_of(end) == split) {
            ++end;
        }
        segments.push_back({first, end, split});
        first = end;
    }
}

struct Unit {
    std::size_t segment;
    std::int32_t part;
    std::int32_t parts;
    double cost;
    std::int32_t thread;
};

struct Stage {
    std::int32_t thread;
    std::size_t first_unit;
    std::size_t end_unit;
};

double thread_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Chunk k through every effect on this thread, adding each effect's processor time to `costs`.
void run_measured_chunk(const EffectList& effects, const Chunks& chunks, std::uint64_t k,
                        std::uint64_t block_size, std::vector<double>& costs) {
    const std::uint64_t m = chunks.length(k);
    const auto stride = static_cast<std::uint64_t>(chunks.channels);
    ChunkPart part{chunks.at(k), m, chunks.channels, {0, m * stride}, {0, stride}};
    if (effects.front()->kind() == KernelKind::sample) {
        part.source = chunks.source_at(k);
    } else {
        chunks.copy_in(k);
    }
    double before = thread_seconds();
    for (std::size_t i = 0; i < effects.size(); ++i) {
        run_on_chunk(effects, i, i + 1, part, block_size);
        part.source = nullptr;
        const double after = thread_seconds();
        costs[i] += after - before;
        before = after;
    }
}

// Consecutive runs of units to the threads, thread t taking the t-th run, cut so that the
// busiest thread's measured total is as small as it can be. A chunk passes from core to core
// (all its cache lines with it) once per cut; dealing the units by cost alone interleaved the
// threads along the chain and moved every chunk at each of a dozen or more cuts.
// The tables it fills are kept in `scratch`.
struct PartitionTables {
    std::vector<double> prefix;
    std::vector<double> busiest;
    std::vector<std::size_t> start;
};

void partition_units(std::vector<Unit>& units, std::int32_t threads, PartitionTables& tables) {
    const std::size_t count = units.size();
    const auto parts = static_cast<std::size_t>(threads);
    const std::size_t row = count + 1;
    std::vector<double>& prefix = tables.prefix;
    prefix.assign(row, 0.0);
    for (std::size_t i = 0; i < count; ++i) {
        prefix[i + 1] = prefix[i] + units[i].cost;
    }
    // busiest[t * row + i]: the smallest busiest total of units [0, i) over threads [0, t];
    // start[t * row + i]: where thread t's run begins in that best cut.
    std::vector<double>& busiest = tables.busiest;
    std::vector<std::size_t>& start = tables.start;
    busiest.assign(parts * row, 0.0);
    start.assign(parts * row, 0);
    std::copy(prefix.begin(), prefix.end(), busiest.begin());
    for (std::size_t t = 1; t < parts; ++t) {
        for (std::size_t i = 0; i <= count; ++i) {
            busiest[t * row + i] = busiest[(t - 1) * row + i];
            start[t * row + i] = i;
            for (std::size_t j = 0; j < i; ++j) {
                const double load = std::max(busiest[(t - 1) * row + j], prefix[i] - prefix[j]);
                if (load < busiest[t * row + i]) {
                    busiest[t * row + i] = load;
                    start[t * row + i] = j;
                }
            }
        }
    }
    std::size_t end = count;
    for (std::size_t t = parts; t-- > 0;) {
        const std::size_t first = t == 0 ? 0 : start[t * row + end];
        for (std::size_t u = first; u < end; ++u) {
            units[u].thread = static_cast<std::int32_t>(t);
        }
        end = first;
    }
}

// Waits until `progress` exceeds `target`; false when the walk was abandoned meanwhile.
bool wait_for(const std::atomic<std::uint64_t>& progress, std::uint64_t target,
              const std::atomic<bool>& abandoned) {
    // A short spin first: the stage before is usually about to finish, and sleeping costs a
    // system call on each side.
    for (int spin = 0; spin < 256; ++spin) {
        if (progress.load(std::memory_order_acquire) > target) {
            return !abandoned.load(std::memory_order_acquire);
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    for (;;) {
        const std::uint64_t seen = progress.load(std::memory_order_acquire);
        if (abandoned.load(std::memory_order_acquire)) {
            return false;
        }
        if (seen > target) {
            return true;
        }
        progress.wait(seen, std::memory_order_acquire);
    }
}

}  // namespace

struct WalkScratch::Storage {
    std::vector<Segment> segments;
    std::vector<Segment> weighed;
    std::vector<double> costs;
    std::vector<Unit> units;
    std::vector<Stage> stages;
    PartitionTables tables;
    std::unique_ptr<std::atomic<std::uint64_t>[]> progress;
    std::size_t progress_size = 0;

    // `count` stage counters at zero.
    std::atomic<std::uint64_t>* progress_for(std::size_t count) {
        if (count > progress_size) {
            progress = std::make_unique<std::atomic<std::uint64_t>[]>(count);
            progress_size = count;
        }
        for (std::size_t s = 0; s < count; ++s) {
            progress[s].store(0, std::memory_order_relaxed);
        }
        return progress.get();
    }
};

WalkScratch::WalkScratch() : storage_(std::make_unique<Storage>()) {}

WalkScratch::~WalkScratch() = default;

namespace {

class Pipeline {
public:
    Pipeline(const EffectList& effects, const std::vector<Segment>& segments, const Chunks& chunks,
             std::uint64_t block_size, std::int32_t threads, WalkScratch::Storage& scratch);

    // The units of the chain, their costs from one chunk's measured step times.
    void plan(const std::vector<double>& effect_costs) {
        units_.clear();
        stages_.clear();
        for (std::size_t g = 0; g < segments_.size(); ++g) {
            const Segment& segment = segments_[g];
            double cost = 0.0;
            for (std::size_t i = segment.first; i < segment.end; ++i) {
                cost += effect_costs[i];
            }
            const std::int32_t parts = segment.split == Split::whole ? 1 : threads_;
            for (std::int32_t p = 0; p < parts; ++p) {
                units_.push_back({g, p, parts, cost / parts, 0});
            }
        }
        partition_units(units_, threads_, tables_);
        for (std::size_t u = 0; u < units_.size(); ++u) {
            if (stages_.empty() || stages_.back().thread != units_[u].thread) {
                stages_.push_back({units_[u].thread, u, u + 1});
            } else {
                stages_.back().end_unit = u + 1;
            }
        }
    }

    std::size_t unit_count() const { return units_.size(); }

    // Chunks [first, count) through the pipeline; `member` is this thread's number.
    void run(std::int32_t member, std::uint64_t first, std::uint64_t count,
             std::atomic<std::uint64_t>* progress, std::atomic<bool>& abandoned) const {
        const std::uint64_t chunks = count - first;
        const std::uint64_t steps = chunks + stages_.size() - 1;
        for (std::uint64_t step = 0; step < steps; ++step) {
            for (std::size_t s = 0; s < stages_.size(); ++s) {
                if (stages_[s].thread != member || step < s || step - s >= chunks) {
                    continue;
                }
                const std::uint64_t j = step - s;
                if ((s > 0 && !wait_for(progress[s - 1], j, abandoned)) || stop_requested()) {
                    abandon(progress, abandoned);
                    return;
                }
                for (std::size_t u = stages_[s].first_unit; u < stages_[s].end_unit; ++u) {
                    run_unit(units_[u], first + j);
                }
                progress[s].store(j + 1, std::memory_order_release);
                progress[s].notify_all();
            }
        }
    }

    std::size_t stage_count() const { return stages_.size(); }

private:
    void abandon(std::atomic<std::uint64_t>* progress, std::atomic<bool>& abandoned) const {
        abandoned.store(true, std::memory_order_release);
        for (std::size_t s = 0; s < stages_.size(); ++s) {
            progress[s].store(UINT64_MAX, std::memory_order_release);
            progress[s].notify_all();
        }
    }

    void run_unit(const Unit& unit, std::uint64_t k) const {
        const Segment& segment = segments_[unit.segment];
        const std::uint64_t m = chunks_.length(k);
        const auto stride = static_cast<std::uint64_t>(chunks_.channels);
        ChunkPart part{chunks_.at(k), m, chunks_.channels, {0, m * stride}, {0, stride}};
        const bool first_segment = unit.segment == 0;
        switch (segment.split) {
            case Split::frames: {
                const Range frames = share(m, unit.parts, unit.part);
                part.samples = {frames.first * stride, frames.end * stride};
                if (first_segment) {
                    part.source = chunks_.source_at(k);
                }
                break;
            }
            case Split::channels:
                part.channel_range = share(stride, unit.parts, unit.part);
                // The later parts of the first segment take the chunk after part 0 has.
                if (first_segment && unit.part == 0) {
                    chunks_.copy_in(k);
                }
                break;
            case Split::whole:
                if (first_segment) {
                    chunks_.copy_in(k);
                }
                break;
        }
        run_on_chunk(effects_, segment.first, segment.end, part, block_size_);
    }

    const EffectList& effects_;
    const std::vector<Segment>& segments_;
    const Chunks& chunks_;
    std::uint64_t block_size_;
    std::int32_t threads_;
    std::vector<Unit>& units_;
    std::vector<Stage>& stages_;
    PartitionTables& tables_;
};

Pipeline::Pipeline(const EffectList& effects, const std::vector<Segment>& segments, const Chunks& chunks,
                   std::uint64_t block_size, std::int32_t threads, WalkScratch::Storage& scratch)
    : effects_(effects),
      segments_(segments),
      chunks_(chunks),
      block_size_(block_size),
      threads_(threads),
      units_(scratch.units),
      stages_(scratch.stages),
      tables_(scratch.tables) {}

// With several threads and few chunks, the chain is cut into runs of effects of one kind and the
// team is woken once per run: each member walks its share of every chunk through the whole run
// (channel steps: its channels; sample steps: its frames), while runs of frame steps walk the
// chunks on this thread. The result is the same as the chunk-major order, since no step reads
// what another thread's share of a run writes.
// Chunks [first, count) effect run by effect run; `first` > 0 only for a lone run of sample
// steps whose earlier chunks are done.
void walk_by_runs(const EffectList& effects, const std::vector<Segment>& segments, const Chunks& chunks,
                  const WalkSettings& settings, WorkerTeam& team, std::int32_t threads,
                  std::uint64_t first = 0) {
    const auto stride = static_cast<std::uint64_t>(chunks.channels);
    const Range all_channels{0, stride};
    for (std::size_t g = 0; g < segments.size(); ++g) {
        const Segment& segment = segments[g];
        // A first run of sample steps reads the caller's samples itself; any other first run
        // finds them copied in.
        const bool reads_source = g == 0 && segment.split == Split::frames;
        if (g == 0 && !reads_source && chunks.source != nullptr) {
            std::memcpy(chunks.data, chunks.source, chunks.frames * stride * sizeof(float));
        }
        if (segment.split == Split::whole) {
            for_each_chunk(chunks, first, [&](std::uint64_t k) {
                const std::uint64_t m = chunks.length(k);
                run_on_chunk(effects, segment.first, segment.end,
                             {chunks.at(k), m, chunks.channels, {0, m * stride}, all_channels},
                             settings.block_size);
            });
        } else {
            team.run(threads, [&](std::int32_t member) {
                const StopScope member_scope(settings.stop);
                const Range channel_share = share(stride, threads, member);
                for_each_chunk(chunks, first, [&](std::uint64_t k) {
                    const std::uint64_t m = chunks.length(k);
                    const Range frame_share = share(m, threads, member);
                    ChunkPart part{chunks.at(k),
                                   m,
                                   chunks.channels,
                                   {frame_share.first * stride, frame_share.end * stride},
                                   channel_share};
                    if (reads_source) {
                        part.source = chunks.source_at(k);
                    }
                    run_on_chunk(effects, segment.first, segment.end, part, settings.block_size);
                });
            });
        }
        check_stop();
    }
}

}  // namespace

bool EffectChain::follows_block_grid() const {
    return std::any_of(effects_.begin(), effects_.end(),
                       [](const auto& effect) { return effect->follows_block_grid(); });
}

std::uint64_t EffectChain::latency() const {
    std::uint64_t total = 0;
    for (const auto& effect : effects_) {
        total += effect->latency();
    }
    return total;
}

void EffectChain::process(float* data, std::uint64_t frames, std::int32_t channels,
                          const WalkSettings& settings) const {
    process(nullptr, data, frames, channels, settings);
}

void EffectChain::process(const float* source, float* data, std::uint64_t frames, std::int32_t channels,
                          const WalkSettings& settings) const {
    if (source == data) {
        source = nullptr;
    }
    if (frames == 0) {
        return;
    }
    if (effects_.empty()) {
        if (source != nullptr) {
            std::memcpy(data, source, frames * static_cast<std::uint64_t>(channels) * sizeof(float));
        }
        return;
    }
    const std::int32_t threads = needs_team(effects_) ? team_size(settings, channels) : 1;
    const StopScope scope(settings.stop);
    const Chunks chunks{data, source, frames, channels, chunk_frames_for(settings, channels)};
    // Every effect over chunk k before any effect over chunk k + 1, on this thread.
    auto walk_alone = [&](std::uint64_t first) {
        for_each_chunk(chunks, first,
                       [&](std::uint64_t k) { run_whole_chunk(effects_, chunks, k, settings.block_size); });
        check_stop();
    };
    if (threads == 1) {
        walk_alone(0);
        return;
    }

    // Kept by the caller (a stream's), the plans' storage is allocated on the first call only.
    std::optional<WalkScratch> own_scratch;
    if (settings.scratch == nullptr) {
        own_scratch.emplace();
    }
    WalkScratch::Storage& scratch =
        (settings.scratch != nullptr ? *settings.scratch : *own_scratch).storage();
    std::vector<Segment>& segments = scratch.segments;
    segments_of(segments, effects_, channels, threads);
    // A lone run of sample steps needs no order between its threads: each takes its share of
    // every chunk. Otherwise the pipeline pays off once the chunks far outnumber its units (it
    // fills and drains over as many steps as it has stages); the first two chunks run here,
    // the second one timed, to weigh the units.
    const bool lone_sample_run = segments.size() == 1 && segments.front().split == Split::frames;
    std::uint64_t first = 0;
    if (lone_sample_run && chunks.count() > 1) {
        // Light sample steps (a gain, a clip) are bound by memory, not by the processor: a second
        // thread only adds its start and its share of the traffic. Chunk 0, timed here, decides.
        const double before = thread_seconds();
        run_whole_chunk(effects_, chunks, 0, settings.block_size);
        const double cost = thread_seconds() - before;
        first = 1;
        const auto samples = static_cast<double>(chunks.length(0) * static_cast<std::uint64_t>(channels));
        if (cost < kSplitWorthSecondsPerSampleRun * samples) {
            walk_alone(first);
            return;
        }
        check_stop();
    }
    // A team kept by the caller (a stream's) starts its threads on its first call only.
    std::optional<WorkerTeam> own_team;
    if (settings.team == nullptr) {
        own_team.emplace();
    }
    WorkerTeam& team = settings.team != nullptr ? *settings.team : *own_team;
    team.prepare(threads);
    const std::uint64_t units = segments.size() * static_cast<std::uint64_t>(threads);
    if (lone_sample_run || chunks.count() < 2 + 4 * units) {
        walk_by_runs(effects_, segments, chunks, settings, team, threads, first);
        return;
    }
    std::vector<double>& costs = scratch.costs;
    costs.assign(effects_.size(), 0.0);
    run_whole_chunk(effects_, chunks, 0, settings.block_size);
    check_stop();
    run_measured_chunk(effects_, chunks, 1, settings.block_size, costs);
    check_stop();
    const auto measured_samples =
        static_cast<double>(chunks.length(1) * static_cast<std::uint64_t>(channels));
    std::vector<Segment>& weighed = scratch.weighed;
    segments_of(weighed, effects_, channels, threads, &costs, measured_samples);
    Pipeline pipeline(effects_, weighed, chunks, settings.block_size, threads, scratch);
    pipeline.plan(costs);

    std::atomic<std::uint64_t>* const progress = scratch.progress_for(pipeline.stage_count());
    std::atomic<bool> abandoned{false};
    team.run(threads, [&](std::int32_t member) {
        const StopScope member_scope(settings.stop);
        pipeline.run(member, 2, chunks.count(), progress, abandoned);
    });
    check_stop();
}

}  // namespace kemra
