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
        // Two passes over short runs: the follower's recurrence first, into a local array, then
        // the gain law and the output. The law calls the library power function, across which
        // every vector register is lost; with the follower out of that loop, nothing carried from
        // sample to sample has to be saved and restored around each call.
        constexpr std::uint64_t kRun = 256;
        float envelopes[kRun];
        const dsp::Ballistics ballistics = follower_.ballistics();
        float e = follower_.load(channel);
        for (std::uint64_t done = 0; done < frames; done += kRun) {
            const std::uint64_t count = frames - done < kRun ? frames - done : kRun;
            float* run = samples + done * stride;
            for (std::uint64_t k = 0; k < count; ++k) {
                e = ballistics.follow(e, std::fabs(run[k * stride]));
                envelopes[k] = e;
            }
            for (std::uint64_t k = 0; k < count; ++k) {
                run[k * stride] = output_(run[k * stride], law_.gain(envelopes[k]));
            }
        }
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
