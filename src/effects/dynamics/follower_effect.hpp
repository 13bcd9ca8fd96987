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
        : Effect(KernelKind::channel),
          follower_(ballistics, context.channels),
          parameters_{ballistics, law, output} {}

    void process_channel(float* samples, std::uint64_t frames, std::uint64_t stride,
                         std::int32_t channel) override {
        // The gain law may call the library power function, across which every vector register
        // is lost. So the loop keeps nothing in them that it can read again: the settings come
        // from the object and the sample from the buffer each time (the call could have changed
        // either, as far as the compiler knows), and only the envelope is carried over the call.
        const Parameters& p = parameters_;
        float e = follower_.load(channel);
        for (std::uint64_t k = 0; k < frames; ++k, samples += stride) {
            e = p.ballistics.follow(e, std::fabs(*samples));
            const float g = p.law.gain(e);
            *samples = p.output(*samples, g);
        }
        follower_.store(channel, e);
    }

private:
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
struct WithMakeup {
    float makeup_linear;
    float operator()(float x, float g) const { return (x * g) * makeup_linear; }
};

struct GainOnly {
    float operator()(float x, float g) const { return x * g; }
};

}  // namespace kemra::dynamics
