#include "effects/dynamics/expander_gate.hpp"

#include <cmath>

#include "dsp/envelope.hpp"
#include "dsp/gain_laws.hpp"
#include "effects/dynamics/follower_effect.hpp"

namespace kemra {
namespace {

class NoiseGateEffect final : public Effect {
public:
    NoiseGateEffect(float threshold_db, dsp::Ballistics ballistics, float floor_db,
                    const EffectContext& context)
        : Effect(KernelKind::channel),
          threshold_linear_(dsp::db_to_linear(threshold_db)),
          floor_linear_(dsp::db_to_linear(floor_db)),
          follower_(ballistics, context.channels),
          gains_(ballistics, context.channels, floor_linear_) {}

    void process_channel(float* samples, std::uint64_t frames, std::uint64_t stride,
                         std::int32_t channel) override {
        const float threshold = threshold_linear_;
        const float closed = floor_linear_;
        const dsp::Ballistics ballistics = follower_.ballistics();
        float e = follower_.load(channel);
        float g = gains_.load(channel);
        for_each_sample(samples, frames, stride, [&](float x) {
            e = ballistics.follow(e, std::fabs(x));
            // Not strict: an envelope exactly at the threshold opens the gate. A NaN envelope
            // fails the test and closes it.
            const float target = e >= threshold ? 1.0f : closed;
            g = ballistics.follow(g, target);
            return g * x;
        });
        follower_.store(channel, e);
        gains_.store(channel, g);
    }

private:
    float threshold_linear_;
    float floor_linear_;
    dsp::PeakFollower follower_;
    dsp::PeakFollower gains_;  // the smoothed gain, which starts at the floor (closed)
};

}  // namespace

std::unique_ptr<Effect> build_expander(EffectSpec& spec, const EffectContext& context) {
    const float threshold_db = read_float_param(spec, "threshold_db", -35.0f);
    const float ratio = read_float_param(spec, "ratio", 2.0f);
    const float attack_ms = read_float_param(spec, "attack_ms", 8.0f);
    const float release_ms = read_float_param(spec, "release_ms", 80.0f);
    const float makeup_db = read_float_param(spec, "makeup_db", 0.0f);
    return dynamics::make_follower_effect(
        dsp::make_ballistics(attack_ms, release_ms, context.sample_rate),
        dsp::ExpansionLaw(dsp::db_to_linear(threshold_db), dsp::clamp_ratio(ratio)),
        dynamics::WithMakeup{dsp::db_to_linear(makeup_db)}, context);
}

std::unique_ptr<Effect> build_noise_gate(EffectSpec& spec, const EffectContext& context) {
    const float threshold_db = read_float_param(spec, "threshold_db", -45.0f);
    const float attack_ms = read_float_param(spec, "attack_ms", 3.0f);
    const float release_ms = read_float_param(spec, "release_ms", 60.0f);
    const float floor_db = read_float_param(spec, "floor_db", -80.0f);
    return std::make_unique<NoiseGateEffect>(
        threshold_db, dsp::make_ballistics(attack_ms, release_ms, context.sample_rate), floor_db, context);
}

}  // namespace kemra
