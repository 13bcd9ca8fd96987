#include "dsp/delay_lines.hpp"

#include <new>

#include "engine/allocation.hpp"

namespace kemra::dsp {

std::uint64_t line_length(float whole_samples, std::uint64_t headroom, std::uint64_t minimum) {
    std::uint64_t count = 0;
    if (whole_samples >= 0.0f) {
        if (!(whole_samples < 18446744073709551616.0f)) {  // 2^64
            throw std::bad_alloc();
        }
        // Floats below 2^64 stop at 2^64 - 2^40, so the headroom cannot wrap.
        count = static_cast<std::uint64_t>(whole_samples) + headroom;
    }
    return count > minimum ? count : minimum;
}

namespace {

std::uint64_t checked_sample_count(std::int32_t channels, std::uint64_t length) {
    const auto count = static_cast<std::uint64_t>(channels > 0 ? channels : 0);
    if (count != 0 && length > UINT64_MAX / count) {
        throw std::bad_alloc();
    }
    require_allocatable(length * count, sizeof(float));
    return length * count;
}

}  // namespace

// Every ring is created in place: the peak is exactly the memory checked.
DelayLines::DelayLines(std::int32_t channels, std::uint64_t length)
    : length_(length), samples_(static_cast<std::size_t>(checked_sample_count(channels, length)), 0.0f) {}

}  // namespace kemra::dsp
