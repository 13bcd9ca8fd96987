#include "effects/dynamics/compressor.hpp"

#include <cmath>

#include "dsp/helpers.hpp"
#include "effects/dynamics/dynamics_common.hpp"
#include "engine/channel_runner.hpp"

namespace kemra {

CompressorEffect::CompressorEffect(float threshold_db, float ratio_value, float attack_ms,
                                   float release_ms, float makeup_db, std::int32_t channels,
                                   float sample_rate)
    : threshold_linear(dsp::db_to_linear(threshold_db)),
      ratio(dynamics::clamp_ratio(ratio_value)),
      attack_coeff(dsp::smoothing_coefficient(attack_ms, sample_rate)),
      release_coeff(dsp::smoothing_coefficient(release_ms, sample_rate)),
      makeup_linear(dsp::db_to_linear(makeup_db)),
      envelope(static_cast<std::size_t>(channels), 0.0f) {}

void CompressorEffect::process(float* data, std::uint64_t frames, std::int32_t channels,
                               std::uint64_t block_size, std::uint32_t workers) {
    // Locals, so that the loop does not reload members after every store into the buffer.
    const float threshold = threshold_linear;
    const float exponent = (1.0f / ratio) + -1.0f;
    const float attack = attack_coeff;
    const float release = release_coeff;
    const float makeup = makeup_linear;
    float* envelopes = envelope.data();
    ChannelParallelRunner::run(frames, channels, block_size, workers,
                               [=](std::int32_t c, std::uint64_t s, std::uint64_t m) {
        float e = envelopes[c];
        dynamics::for_each_sample(data, channels, c, s, m, [&](float x) {
            e = dsp::follow_envelope(e, std::fabs(x), attack, release);
            const float g = dynamics::compression_gain(e, threshold, exponent);
            return (x * g) * makeup;
        });
        envelopes[c] = e;
    });
}

UpwardCompressorEffect::UpwardCompressorEffect(float threshold_db, float ratio_value,
                                               float attack_ms, float release_ms,
                                               float max_gain_db, std::int32_t channels,
                                               float sample_rate)
    : threshold_linear(dsp::db_to_linear(threshold_db)),
      ratio(dynamics::clamp_ratio(ratio_value)),
      attack_coeff(dsp::smoothing_coefficient(attack_ms, sample_rate)),
      release_coeff(dsp::smoothing_coefficient(release_ms, sample_rate)),
      max_gain_linear(dsp::db_to_linear(max_gain_db)),
      envelope(static_cast<std::size_t>(channels), 0.0f) {}

void UpwardCompressorEffect::process(float* data, std::uint64_t frames, std::int32_t channels,
                                     std::uint64_t block_size, std::uint32_t workers) {
    const float threshold = threshold_linear;
    const float exponent = (ratio + -1.0f) / ratio;
    const float attack = attack_coeff;
    const float release = release_coeff;
    const float cap = max_gain_linear;
    float* envelopes = envelope.data();
    ChannelParallelRunner::run(frames, channels, block_size, workers,
                               [=](std::int32_t c, std::uint64_t s, std::uint64_t m) {
        float e = envelopes[c];
        dynamics::for_each_sample(data, channels, c, s, m, [&](float x) {
            e = dsp::follow_envelope(e, std::fabs(x), attack, release);
            float g = 1.0f;
            if (e > 0.0f && e < threshold) {
                // The floor keeps the quotient finite for denormal envelopes; fmin ignores a NaN cap.
                g = std::fmin(powf(threshold / std::fmax(e, 0.000001f), exponent), cap);
            }
            return x * g;
        });
        envelopes[c] = e;
    });
}

std::unique_ptr<Effect> build_compressor(EffectSpec& spec, const EffectContext& context) {
    const float threshold_db = read_float_param(spec, "threshold_db", -18.0f);
    const float ratio = read_float_param(spec, "ratio", 4.0f);
    const float attack_ms = read_float_param(spec, "attack_ms", 10.0f);
    const float release_ms = read_float_param(spec, "release_ms", 80.0f);
    const float makeup_db = read_float_param(spec, "makeup_db", 0.0f);
    return std::make_unique<CompressorEffect>(threshold_db, ratio, attack_ms, release_ms, makeup_db,
                                              context.channels, context.sample_rate);
}

std::unique_ptr<Effect> build_upward_compression(EffectSpec& spec, const EffectContext& context) {
    const float threshold_db = read_float_param(spec, "threshold_db", -42.0f);
    const float ratio = read_float_param(spec, "ratio", 2.0f);
    const float attack_ms = read_float_param(spec, "attack_ms", 12.0f);
    const float release_ms = read_float_param(spec, "release_ms", 120.0f);
    const float max_gain_db = read_float_param(spec, "max_gain_db", 18.0f);
    return std::make_unique<UpwardCompressorEffect>(threshold_db, ratio, attack_ms, release_ms,
                                                    max_gain_db, context.channels,
                                                    context.sample_rate);
}

}  // namespace kemra
