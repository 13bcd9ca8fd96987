// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cmath>

namespace kemra::dynamics {

// Clamps a weight to [low, high]. NaN counts as 0, the neutral weight, rather than poisoning
// every sample of the buffer.
inline float clamp_amount(float amount, float low, float high) {
    if (std::isnan(amount)) {
        return 0.0f;
    }
    return amount < low ? low : std::fmin(amount, high);
}

}  // namespace kemra::dynamics
