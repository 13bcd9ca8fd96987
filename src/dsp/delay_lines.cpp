// SPDX-License-Identifier: BSD-3-Clause
#include "dsp/delay_lines.hpp"

#include <new>

#include "memory/allocation.hpp"

namespace kemra::dsp {

std::uint64_t line_length(float whole_samples, std::uint64_t headroom, std::uint64_t minimum,
                          const StateRequest& request) {
    std::uint64_t count = 0;
    if (whole_samples >= 0.0f) {
        if (!(whole_samples < 18446744073709551616.0f)) {  // 2^64
            refuse_unbounded(request);
        }
        // Floats below 2^64 stop at 2^64 - 2^40, so the headroom cannot wrap.
        count = static_cast<std::uint64_t>(whole_samples) + headroom;
    }
    return count > minimum ? count : minimum;
}

namespace {

std::uint64_t checked_sample_count(std::int32_t channels, std::uint64_t length, const StateRequest& request) {
    const auto count = static_cast<std::uint64_t>(channels > 0 ? channels : 0);
    if (count != 0 && length > UINT64_MAX / count) {
        refuse_unbounded(request);
    }
    require_allocatable(length * count, sizeof(float), request);
    return length * count;
}

}  // namespace

// Every ring is created in place, from pages the kernel zeroes: the peak is at most the memory
// checked, and building a long line takes no time.
DelayLines::DelayLines(std::int32_t channels, std::uint64_t length, const StateRequest& request)
    : length_(length), samples_(checked_sample_count(channels, length, request)) {}

}  // namespace kemra::dsp
