#include "effects/dynamics/expander_gate.hpp"

#include <cmath>

#include "dsp/helpers.hpp"
#include "effects/dynamics/dynamics_common.hpp"
#include "engine/channel_runner.hpp"

namespace kemra {

ExpanderEffect::ExpanderEffect(float threshold_db, float ratio_value, float attack_ms,
                               float release_ms, float makeup_db, std::int32_t channels,
                               float sample_rate)
    : threshold_linear(dsp::db_to_linear(threshold_db)),
      ratio(dynamics::clamp_ratio(ratio_value)),
      attack_coeff(dsp::smoothing_coefficient(attack_ms, sample_rate)),
      release_coeff(dsp::smoothing_coefficient(release_ms, sample_rate)),
      makeup_linear(dsp::db_to_linear(makeup_db)),
      envelope(static_cast<std::size_t>(channels), 0.0f) {}

void ExpanderEffect::process(float* data, std::uint64_t frames, std::int32_t channels,
                             std::uint64_t block_size, std::uint32_t workers) {
    const float threshold = threshold_linear;
    const float exponent = ratio + -1.0f;
    const float attack = attack_coeff;
    const float release = release_coeff;
    const float makeup = makeup_linear;
    float* envelopes = envelope.data();
    ChannelParallelRunner::run(frames, channels, block_size, workers,
                               [=](std::int32_t c, std::uint64_t s, std::uint64_t m) {
        float e = envelopes[c];
        dynamics::for_each_sample(data, channels, c, s, m, [&](float x) {
            e = dsp::follow_envelope(e, std::fabs(x), attack, release);
            float g = 1.0f;
            if (e < threshold && e > 0.0f) {
                g = powf(e / threshold, exponent);
            }
            return (x * g) * makeup;
        });
        envelopes[c] = e;
    });
}

NoiseGateEffect::NoiseGateEffect(float threshold_db, float attack_ms, float release_ms,
                                 float floor_db, std::int32_t channels, float sample_rate)
    : threshold_linear(dsp::db_to_linear(threshold_db)),
      floor_linear(dsp::db_to_linear(floor_db)),
      attack_coeff(dsp::smoothing_coefficient(attack_ms, sample_rate)),
      release_coeff(dsp::smoothing_coefficient(release_ms, sample_rate)),
      envelope(static_cast<std::size_t>(channels), 0.0f),
      gain_state(static_cast<std::size_t>(channels), floor_linear) {}

void NoiseGateEffect::process(float* data, std::uint64_t frames, std::int32_t channels,
                              std::uint64_t block_size, std::uint32_t workers) {
    const float threshold = threshold_linear;
    const float closed = floor_linear;
    const float attack = attack_coeff;
    const float release = release_coeff;
    float* envelopes = envelope.data();
    float* gains = gain_state.data();
    ChannelParallelRunner::run(frames, channels, block_size, workers,
                               [=](std::int32_t c, std::uint64_t s, std::uint64_t m) {
        float e = envelopes[c];
        float g = gains[c];
        dynamics::for_each_sample(data, channels, c, s, m, [&](float x) {
            e = dsp::follow_envelope(e, std::fabs(x), attack, release);
            // Not strict: an envelope exactly at the threshold opens the gate. A NaN envelope
            // fails the test and closes it.
            const float target = e >= threshold ? 1.0f : closed;
            const float k = target > g ? attack : release;
            g = (k * g) + ((1.0f - k) * target);
            return g * x;
        });
        envelopes[c] = e;
        gains[c] = g;
    });
}

std::unique_ptr<Effect> build_expander(EffectSpec& spec, const EffectContext& context) {
    const float threshold_db = read_float_param(spec, "threshold_db", -35.0f);
    const float ratio = read_float_param(spec, "ratio", 2.0f);
    const float attack_ms = read_float_param(spec, "attack_ms", 8.0f);
    const float release_ms = read_float_param(spec, "release_ms", 80.0f);
    const float makeup_db = read_float_param(spec, "makeup_db", 0.0f);
    return std::make_unique<ExpanderEffect>(threshold_db, ratio, attack_ms, release_ms, makeup_db,
                                            context.channels, context.sample_rate);
}

std::unique_ptr<Effect> build_noise_gate(EffectSpec& spec, const EffectContext& context) {
    const float threshold_db = read_float_param(spec, "threshold_db", -45.0f);
    const float attack_ms = read_float_param(spec, "attack_ms", 3.0f);
    const float release_ms = read_float_param(spec, "release_ms", 60.0f);
    const float floor_db = read_float_param(spec, "floor_db", -80.0f);
    return std::make_unique<NoiseGateEffect>(threshold_db, attack_ms, release_ms, floor_db,
                                             context.channels, context.sample_rate);
}

}  // namespace kemra
