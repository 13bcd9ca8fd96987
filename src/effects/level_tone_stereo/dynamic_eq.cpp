#include "effects/level_tone_stereo/dynamic_eq.hpp"

#include <cmath>

#include "dsp/helpers.hpp"
#include "engine/channel_runner.hpp"

namespace kemra {

DynamicEQEffect::DynamicEQEffect(float frequency_hz_value, float threshold_db, float cut_db_value,
                                 float q_value, float attack_ms, float release_ms,
                                 const EffectContext& context)
    : sample_rate(context.sample_rate),
      frequency_ceiling(context.frequency_ceiling),
      frequency_hz(frequency_hz_value),
      threshold_linear(dsp::db_to_linear(threshold_db)),
      cut_db(cut_db_value),
      q(std::fmax(q_value, 0.001f)),
      attack_coeff(dsp::smoothing_coefficient(attack_ms, context.sample_rate)),
      release_coeff(dsp::smoothing_coefficient(release_ms, context.sample_rate)),
      detector_coefficients(dsp::design_biquad(dsp::FilterType::bandpass, frequency_hz, q, 0.0f,
                                               1.0f, sample_rate, frequency_ceiling)),
      detector_states(static_cast<std::size_t>(context.channels > 0 ? context.channels : 0)),
      cut_states(detector_states.size()),
      envelope(detector_states.size(), 0.0f) {}

void DynamicEQEffect::process(float* data, std::uint64_t frames, std::int32_t channels,
                              std::uint64_t block_size, std::uint32_t workers) {
    const auto stride = static_cast<std::uint64_t>(channels);
    ChannelParallelRunner::run(frames, channels, block_size, workers,
                               [this, data, stride](std::int32_t c, std::uint64_t s, std::uint64_t m) {
        const auto channel = static_cast<std::size_t>(c);
        float* const block = data + s * stride + channel;

        // Detection over the unprocessed block.
        const dsp::BiquadCoefficients detector = detector_coefficients;
        const float attack = attack_coeff;
        const float release = release_coeff;
        dsp::BiquadState detector_state = detector_states[channel];
        float e = envelope[channel];
        const float* in = block;
        for (std::uint64_t k = 0; k < m; ++k, in += stride) {
            const float d = dsp::biquad_step(detector, detector_state, *in);
            e = dsp::follow_envelope(e, std::fabs(d), attack, release);
        }
        detector_states[channel] = detector_state;
        envelope[channel] = e;

        // Gain for this block from the envelope at its end. A NaN envelope compares false and
        // leaves the band alone. An idle band is exactly 0 dB even for an infinite or NaN
        // cut_db, where amount x cut_db would be NaN.
        float amount = 0.0f;
        if (e > threshold_linear) {
            amount = std::fmin((e - threshold_linear) / std::fmax(threshold_linear, 0.000001f), 1.0f);
        }
        const float gain_db = amount > 0.0f ? amount * cut_db : 0.0f;
        const dsp::BiquadCoefficients cut = dsp::design_biquad(
            dsp::FilterType::peak_eq, frequency_hz, q, gain_db, 1.0f, sample_rate, frequency_ceiling);

        dsp::BiquadState cut_state = cut_states[channel];
        float* out = block;
        for (std::uint64_t k = 0; k < m; ++k, out += stride) {
            *out = dsp::biquad_step(cut, cut_state, *out);
        }
        cut_states[channel] = cut_state;
    });
}

std::unique_ptr<Effect> build_dynamic_eq(EffectSpec& spec, const EffectContext& context) {
    const float frequency_hz = read_float_param(spec, "frequency_hz", 2800.0f);
    const float threshold_db = read_float_param(spec, "threshold_db", -24.0f);
    const float cut_db = read_float_param(spec, "cut_db", -6.0f);
    const float q = read_float_param(spec, "q", 1.2f);
    const float attack_ms = read_float_param(spec, "attack_ms", 10.0f);
    const float release_ms = read_float_param(spec, "release_ms", 120.0f);
    return std::make_unique<DynamicEQEffect>(frequency_hz, threshold_db, cut_db, q, attack_ms,
                                             release_ms, context);
}

}  // namespace kemra
