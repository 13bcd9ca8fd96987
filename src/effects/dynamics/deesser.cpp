#include "effects/dynamics/deesser.hpp"

#include <cmath>
#include <vector>

#include "dsp/biquad.hpp"
#include "dsp/constants.hpp"
#include "dsp/envelope.hpp"
#include "dsp/gain_laws.hpp"
#include "effects/dynamics/dynamics_common.hpp"

namespace kemra {
namespace {

// A high-passed copy of each channel (the side chain, never written out) drives the follower
// and the compression law; the share `amount` of that gain reduction applies to the whole,
// unfiltered sample.
class DeEsserEffect final : public Effect {
public:
    DeEsserEffect(float frequency_hz, float threshold_db, float ratio, float attack_ms, float release_ms,
                  float amount, const EffectContext& context)
        : Effect(KernelKind::channel),
          detector_(dsp::design_biquad(dsp::FilterType::highpass, frequency_hz, dsp::kButterworthQ, 0.0f,
                                       1.0f, context.sample_rate, context.frequency_ceiling)),
          law_(dsp::db_to_linear(threshold_db), dsp::clamp_ratio(ratio)),
          amount_(dynamics::clamp_amount(amount, 0.0f, 1.0f)),
          detector_states_(static_cast<std::size_t>(context.channels)),
          follower_(dsp::make_ballistics(attack_ms, release_ms, context.sample_rate), context.channels) {}

    void process_channel(float* samples, std::uint64_t frames, std::uint64_t stride,
                         std::int32_t channel) override {
        const dsp::BiquadCoefficients k = detector_;
        const dsp::CompressionLaw law = law_;
        const float share = amount_;
        const dsp::Ballistics ballistics = follower_.ballistics();
        dsp::BiquadState state = detector_states_[static_cast<std::size_t>(channel)];
        float e = follower_.load(channel);
        for_each_sample(samples, frames, stride, [&](float x) {
            const float h = dsp::biquad_step(k, state, x);
            e = ballistics.follow(e, std::fabs(h));
            return x * (1.0f - (1.0f - law.gain(e)) * share);
        });
        detector_states_[static_cast<std::size_t>(channel)] = state;
        follower_.store(channel, e);
    }

private:
    dsp::BiquadCoefficients detector_;  // the side chain's high-pass
    dsp::CompressionLaw law_;
    float amount_;  // 0 to 1
    std::vector<dsp::BiquadState> detector_states_;
    dsp::PeakFollower follower_;
};

}  // namespace

std::unique_ptr<Effect> build_deesser(EffectSpec& spec, const EffectContext& context) {
    const float frequency_hz = read_float_param(spec, "frequency_hz", 6500.0f);
    const float threshold_db = read_float_param(spec, "threshold_db", -28.0f);
    const float ratio = read_float_param(spec, "ratio", 4.0f);
    const float attack_ms = read_float_param(spec, "attack_ms", 2.0f);
    const float release_ms = read_float_param(spec, "release_ms", 60.0f);
    const float amount = read_float_param(spec, "amount", 1.0f);
    return std::make_unique<DeEsserEffect>(frequency_hz, threshold_db, ratio, attack_ms, release_ms, amount,
                                           context);
}

}  // namespace kemra
