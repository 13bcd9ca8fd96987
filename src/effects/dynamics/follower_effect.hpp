#pragma once

#include <cmath>
#include <cstdint>
#include <memory>

#include "dsp/envelope.hpp"
#include "engine/effect.hpp"

namespace kemra::dynamics {

// A peak follower per channel feeding a static gain law; `Output` combines the sample and the
// gain. Channels are detected on their own.
template <class Law, class Output>
class FollowerEffect final : public Effect {
public:
    FollowerEffect(dsp::Ballistics ballistics, Law law, Output output, const EffectContext& context)
        : Effect(KernelKind::channel), follower_(ballistics, context.channels), law_(law), output_(output) {}

    void process_channel(float* samples, std::uint64_t frames, std::uint64_t stride,
                         std::int32_t channel) override {
        // Locals, so that the loop does not reload members after every store into the buffer.
        const dsp::Ballistics ballistics = follower_.ballistics();
        const Law law = law_;
        const Output output = output_;
        float e = follower_.load(channel);
        for_each_sample(samples, frames, stride, [&](float x) {
            e = ballistics.follow(e, std::fabs(x));
            return output(x, law.gain(e));
        });
        follower_.store(channel, e);
    }

private:
    dsp::PeakFollower follower_;
    Law law_;
    Output output_;
};

template <class Law, class Output>
std::unique_ptr<Effect> make_follower_effect(dsp::Ballistics ballistics, Law law, Output output,
                                             const EffectContext& context) {
    return std::make_unique<FollowerEffect<Law, Output>>(ballistics, law, output, context);
}

// The gain, then the makeup gain, applied to every sample.
struct WithMakeup {
    float makeup_linear;
    float operator()(float x, float g) const { return (x * g) * makeup_linear; }
};

struct GainOnly {
    float operator()(float x, float g) const { return x * g; }
};

}  // namespace kemra::dynamics
