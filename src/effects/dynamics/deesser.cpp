#include "effects/dynamics/deesser.hpp"

#include <cmath>

#include "dsp/helpers.hpp"
#include "effects/dynamics/dynamics_common.hpp"
#include "engine/channel_runner.hpp"

namespace kemra {

DeEsserEffect::DeEsserEffect(float frequency_hz, float threshold_db, float ratio_value,
                             float attack_ms, float release_ms, float amount_value,
                             const EffectContext& context)
    : coefficients(dsp::design_biquad(dsp::FilterType::highpass, frequency_hz, 0.7071068f, 0.0f,
                                      1.0f, context.sample_rate, context.frequency_ceiling)),
      threshold_linear(dsp::db_to_linear(threshold_db)),
      ratio(dynamics::clamp_ratio(ratio_value)),
      attack_coeff(dsp::smoothing_coefficient(attack_ms, context.sample_rate)),
      release_coeff(dsp::smoothing_coefficient(release_ms, context.sample_rate)),
      amount(dynamics::clamp_amount(amount_value, 0.0f, 1.0f)),
      sidechain_states(static_cast<std::size_t>(context.channels)),
      envelope(static_cast<std::size_t>(context.channels), 0.0f) {}

void DeEsserEffect::process(float* data, std::uint64_t frames, std::int32_t channels,
                            std::uint64_t block_size, std::uint32_t workers) {
    const dsp::BiquadCoefficients k = coefficients;
    const float threshold = threshold_linear;
    const float exponent = (1.0f / ratio) + -1.0f;
    const float attack = attack_coeff;
    const float release = release_coeff;
    const float share = amount;
    dsp::BiquadState* states = sidechain_states.data();
    float* envelopes = envelope.data();
    ChannelParallelRunner::run(frames, channels, block_size, workers,
                               [=](std::int32_t c, std::uint64_t s, std::uint64_t m) {
        dsp::BiquadState state = states[c];
        float e = envelopes[c];
        dynamics::for_each_sample(data, channels, c, s, m, [&](float x) {
            const float h = dsp::biquad_step(k, state, x);
            e = dsp::follow_envelope(e, std::fabs(h), attack, release);
            const float g = dynamics::compression_gain(e, threshold, exponent);
            return x * (1.0f - (1.0f - g) * share);
        });
        states[c] = state;
        envelopes[c] = e;
    });
}

std::unique_ptr<Effect> build_deesser(EffectSpec& spec, const EffectContext& context) {
    const float frequency_hz = read_float_param(spec, "frequency_hz", 6500.0f);
    const float threshold_db = read_float_param(spec, "threshold_db", -28.0f);
    const float ratio = read_float_param(spec, "ratio", 4.0f);
    const float attack_ms = read_float_param(spec, "attack_ms", 2.0f);
    const float release_ms = read_float_param(spec, "release_ms", 60.0f);
    const float amount = read_float_param(spec, "amount", 1.0f);
    return std::make_unique<DeEsserEffect>(frequency_hz, threshold_db, ratio, attack_ms,
                                           release_ms, amount, context);
}

}  // namespace kemra
