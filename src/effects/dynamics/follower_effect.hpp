// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>

#include "dsp/envelope.hpp"
#include "dsp/gain_laws.hpp"
#include "dsp/lanes.hpp"
#include "effects/lane_group_effect.hpp"
#include "engine/effect.hpp"

namespace kemra::dynamics {

// A peak follower per channel feeding a static gain law; `Output` combines the sample and the
// gain. Channels are detected on their own.
template <class Law, class Output>
class FollowerEffect final : public LaneGroupEffect<FollowerEffect<Law, Output>> {
public:
    FollowerEffect(dsp::Ballistics ballistics, Law law, Output output, const EffectContext& context)
        : follower_(ballistics, context.channels), parameters_{ballistics, law, output} {}

    void reset() override { follower_.reset(); }

private:
    friend LaneGroupEffect<FollowerEffect>;

    // The frames are taken in runs, and each run in three passes: the envelopes (a chain of
    // dependent steps per channel, so the channels go side by side in lanes), the gain law
    // (which may call the library power function, across which every vector register is lost:
    // a loop of nothing else, whose calls the processor overlaps since none needs another's
    // result) and the output, lane-wise again. Each sample sees the operations of the scalar
    // step in the same order.
    template <int kLanes>
    void run(float* samples, std::uint64_t frames, std::uint64_t stride, std::int32_t first) {
        constexpr std::uint64_t kRun = 256;
        constexpr auto kWidth = static_cast<std::uint64_t>(kLanes);
        float gains[kRun * kWidth];
        const dsp::BallisticsLanes ballistics(parameters_.ballistics);
        const Law law = parameters_.law;
        const Output output = parameters_.output;
        dsp::Float4 e = follower_.load_lanes<kLanes>(first);
        for (std::uint64_t done = 0; done < frames; done += kRun) {
            const std::uint64_t count = frames - done < kRun ? frames - done : kRun;
            float* p = samples + done * stride;
            for (std::uint64_t k = 0; k < count; ++k, p += stride) {
                const dsp::Float4 magnitude = dsp::abs4(dsp::load_lanes<kLanes>(p));
                e = ballistics.follow(e, magnitude);
                dsp::store_lanes<kLanes>(gains + k * kWidth, law.power_base(e));
            }
            dsp::powers_to_gains(parameters_.law, gains, count * kWidth);
            p = samples + done * stride;
            for (std::uint64_t k = 0; k < count; ++k, p += stride) {
                const dsp::Float4 x = dsp::load_lanes<kLanes>(p);
                dsp::store_lanes<kLanes>(p, output(x, dsp::load_lanes<kLanes>(gains + k * kWidth)));
            }
        }
        follower_.store_lanes<kLanes>(first, e);
    }

    struct Parameters {
        dsp::Ballistics ballistics;
        Law law;
        Output output;
    };

    dsp::PeakFollower follower_;
    Parameters parameters_;
};

template <class Law, class Output>
std::unique_ptr<Effect> make_follower_effect(dsp::Ballistics ballistics, Law law, Output output,
                                             const EffectContext& context) {
    return std::make_unique<FollowerEffect<Law, Output>>(ballistics, law, output, context);
}

// The gain, then the makeup gain, applied to every sample.
// Both work on one sample or on lanes of samples alike.
struct WithMakeup {
    float makeup_linear;
    template <class V>
    V operator()(V x, V g) const {
        return (x * g) * makeup_linear;
    }
};

struct GainOnly {
    template <class V>
    V operator()(V x, V g) const {
        return x * g;
    }
};

}  // namespace kemra::dynamics
