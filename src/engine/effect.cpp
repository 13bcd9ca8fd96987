// SPDX-License-Identifier: BSD-3-Clause
#include "engine/effect.hpp"

#include <algorithm>

namespace kemra {

// At 8000 Hz the ceiling is 3992 Hz; the floor of 5 takes over at 10 Hz and below.
EffectContext make_context(std::int32_t sample_rate, std::int32_t channels) {
    const auto rate = static_cast<float>(sample_rate);
    return EffectContext{rate, channels, std::max(0.499f * rate, 5.0f)};
}

}  // namespace kemra
