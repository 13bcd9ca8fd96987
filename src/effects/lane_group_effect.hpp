// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>

#include "dsp/lanes.hpp"
#include "engine/effect.hpp"

namespace kemra {

// A channel-group step whose channels never share anything and run side by side in SSE lanes:
// the range is dealt out in groups of up to four, and Derived::run<kLanes>(samples, frames,
// stride, first) walks channels [first, first + kLanes), their samples starting at `samples`,
// one lane each, every lane doing the scalar step's operations in its order.
template <class Derived>
class LaneGroupEffect : public Effect {
public:
    LaneGroupEffect() : Effect(KernelKind::channel_group) {}

    void process_channel_group(float* data, std::uint64_t frames, std::uint64_t stride, std::int32_t first,
                               std::int32_t end) final {
        dsp::for_lane_groups(first, end, [&]<int kLanes>(std::int32_t c) {
            static_cast<Derived&>(*this).template run<kLanes>(data + c, frames, stride, c);
        });
    }
};

}  // namespace kemra
