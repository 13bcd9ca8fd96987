#include "effects/dynamics/transient_shaper.hpp"

#include <algorithm>
#include <cmath>

#include "dsp/envelope.hpp"
#include "effects/dynamics/dynamics_common.hpp"

namespace kemra {
namespace {

class TransientShaperEffect final : public Effect {
public:
    TransientShaperEffect(float attack, float sustain, float attack_ms, float release_ms,
                          const EffectContext& context)
        : Effect(KernelKind::channel),
          attack_amount_(dynamics::clamp_amount(attack, -1.0f, 2.0f)),
          sustain_amount_(dynamics::clamp_amount(sustain, -1.0f, 2.0f)),
          // The fast follower's times are fixed, so they skip the 0.001 ms floor.
          fast_({{expf(-1.0f / (0.001f * context.sample_rate)), expf(-1.0f / (0.012f * context.sample_rate))},
                 context.channels}),
          slow_(dsp::make_ballistics(attack_ms, release_ms, context.sample_rate), context.channels) {}

    void process_channel(float* samples, std::uint64_t frames, std::uint64_t stride,
                         std::int32_t channel) override {
        const float attack = attack_amount_;
        const float sustain = sustain_amount_;
        const dsp::Ballistics fast_ballistics = fast_.ballistics();
        const dsp::Ballistics slow_ballistics = slow_.ballistics();
        float fast = fast_.load(channel);
        float slow = slow_.load(channel);
        for_each_sample(samples, frames, stride, [&](float x) {
            const float a = std::fabs(x);
            fast = fast_ballistics.follow(fast, a);
            slow = slow_ballistics.follow(slow, a);
            const float d = (fast - slow) / std::fmax(fast, 0.000001f);
            // std::max/std::min keep a NaN d (from a NaN sample) instead of dropping it, so a
            // corrupted channel stays visibly NaN rather than passing at an arbitrary gain.
            float g = ((std::max(d, 0.0f) * attack) + 1.0f) - (std::min(d, 0.0f) * sustain);
            g = g < 0.15f ? 0.15f : std::min(g, 4.0f);
            return g * x;
        });
        fast_.store(channel, fast);
        slow_.store(channel, slow);
    }

private:
    float attack_amount_;   // -1 to 2
    float sustain_amount_;  // -1 to 2
    dsp::PeakFollower fast_;
    dsp::PeakFollower slow_;
};

}  // namespace

std::unique_ptr<Effect> build_transient_shaper(EffectSpec& spec, const EffectContext& context) {
    const float attack = read_float_param(spec, "attack", 0.7f);
    const float sustain = read_float_param(spec, "sustain", 0.2f);
    const float attack_ms = read_float_param(spec, "attack_ms", 18.0f);
    const float release_ms = read_float_param(spec, "release_ms", 120.0f);
    return std::make_unique<TransientShaperEffect>(attack, sustain, attack_ms, release_ms, context);
}

}  // namespace kemra
