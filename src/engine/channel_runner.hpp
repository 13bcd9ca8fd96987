#pragma once

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

namespace kemra {

// Runs a channel kernel over every channel of a buffer, splitting the channels into consecutive
// ranges over at most min(channels, workers) threads. The kernel is called as
// kernel(channel, first_frame, frame_count) for each block of each channel, in increasing frame
// order, and must touch only that channel's samples and state. A channel never changes thread,
// so recursive per-channel state needs no synchronisation, and the result is identical for
// every worker count.
class ChannelParallelRunner {
public:
    template <class Kernel>
    static void run(std::uint64_t frames, std::int32_t channels, std::uint64_t block_size,
                    std::uint32_t workers, const Kernel& kernel) {
        if (channels < 2 || workers < 2) {
            walk_channels(0, channels, frames, block_size, kernel);
            return;
        }
        const std::int32_t n = static_cast<std::int32_t>(
            std::min<std::uint64_t>(static_cast<std::uint64_t>(channels), workers));
        const std::int32_t base = channels / n;
        const std::int32_t extra = channels % n;

        std::vector<std::thread> threads;
        threads.reserve(static_cast<std::size_t>(n));
        std::int32_t start = 0;
        for (std::int32_t i = 0; i < n; ++i) {
            const std::int32_t end = start + base + (i < extra ? 1 : 0);
            try {
                threads.emplace_back([=, &kernel] { walk_channels(start, end, frames, block_size, kernel); });
            } catch (const std::system_error& error) {
                // Never leave a started worker running past this call: it reads the effect and
                // writes the buffer, both of which the caller is about to destroy.
                for (auto& thread : threads) {
                    thread.join();
                }
                throw std::system_error(error.code(), "thread constructor failed");
            }
            start = end;
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }

private:
    // Visits the blocks of channels [first, end): every channel's blocks in increasing frame
    // order. The channels of one block are visited together so that the block's cache lines,
    // shared by all channels in the interleaved layout, are loaded once; kernels touch only their
    // own channel's samples and state, so this order gives the same result as walking each
    // channel from start to end before the next.
    template <class Kernel>
    static void walk_channels(std::int32_t first, std::int32_t end, std::uint64_t frames,
                              std::uint64_t block_size, const Kernel& kernel) {
        for (std::uint64_t s = 0; s < frames;) {
            const std::uint64_t m = std::min(block_size, frames - s);
            for (std::int32_t c = first; c < end; ++c) {
                kernel(c, s, m);
            }
            s += m;
        }
    }
};

}  // namespace kemra
