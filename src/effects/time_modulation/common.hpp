#pragma once

#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "engine/allocation.hpp"

// Parameter clamps and delay-line sizing shared by the time and modulation effects.
//
// The clamps give the documented ranges for ordinary values and a definite value for NaN, which
// every comparison rejects: a NaN depth, mix or feedback turns the parameter off (0), a NaN rate
// runs at the floor rate.
namespace kemra::time_modulation {

// [0, 1]; NaN gives 0.
inline float clamp_unit(float value) {
    return value > 0.0f ? (value < 1.0f ? value : 1.0f) : 0.0f;
}

// [-1, 1]; NaN gives 0.
inline float clamp_signed_unit(float value) {
    if (value < -1.0f) {
        return -1.0f;
    }
    if (value > 1.0f) {
        return 1.0f;
    }
    return value == value ? value : 0.0f;
}

// Oscillator rate in hertz, at least 0.01. NaN, +inf, and rates whose angular frequency
// (rate x 2 pi) overflows float give 0.01 Hz: no sample grid represents them, and a sine of an
// infinite angle is undefined.
inline float oscillator_rate(float rate_hz) {
    if (!(rate_hz > 0.01f) || !std::isfinite(rate_hz * 6.2831855f)) {
        return 0.01f;
    }
    return rate_hz;
}

// Length of a delay line from a whole-number sample count held in a float, plus `headroom`
// samples, and at least `minimum`. NaN and negative counts count as 0. A count no integer holds
// (+inf included) throws std::bad_alloc rather than converting out of range.
inline std::uint64_t line_length(float whole_samples, std::uint64_t headroom, std::uint64_t minimum) {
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

// `channels` zero-filled lines of `length` samples. Checked against the available memory first, so an
// absurd length fails as MemoryError while the chain is built instead of killing the process.
inline std::vector<std::vector<float>> make_delay_lines(std::int32_t channels, std::uint64_t length) {
    const auto count = static_cast<std::uint64_t>(channels > 0 ? channels : 0);
    if (count != 0 && length > UINT64_MAX / count) {
        throw std::bad_alloc();
    }
    require_allocatable(length * count, sizeof(float));
    return std::vector<std::vector<float>>(count, std::vector<float>(length, 0.0f));
}

}  // namespace kemra::time_modulation
