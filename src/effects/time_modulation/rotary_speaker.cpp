#include "effects/time_modulation/rotary_speaker.hpp"

#include <algorithm>
#include <cmath>

#include "effects/time_modulation/common.hpp"

namespace kemra {

using time_modulation::clamp_unit;
using time_modulation::oscillator_rate;

namespace {

// One rotor step, kept in [0, 2 pi): a single subtraction for ordinary rates, a full reduction
// for steps longer than a turn.
float advance_rotor(float phase, float increment) {
    phase = phase + increment;
    if (phase >= 6.2831855f) {
        phase -= 6.2831855f;
        if (phase >= 6.2831855f) {
            phase = fmodf(phase, 6.2831855f);
        }
    }
    return phase;
}

}  // namespace

RotarySpeakerEffect::RotarySpeakerEffect(float rate_hz, float depth_value, float mix_value,
                                         float crossover_hz, const EffectContext& context)
    : horn_increment(oscillator_rate(rate_hz) * 6.2831855f / context.sample_rate),
      drum_increment(std::fmax(0.01f, oscillator_rate(rate_hz) * 0.62f) * 6.2831855f / context.sample_rate),
      depth(clamp_unit(depth_value)),
      mix(clamp_unit(mix_value)),
      crossover(dsp::design_biquad(dsp::FilterType::lowpass, crossover_hz, 0.70710677f, 0.0f, 1.0f,
                                   context.sample_rate, context.frequency_ceiling)),
      crossover_states(static_cast<std::size_t>(context.channels)) {}

void RotarySpeakerEffect::process(float* data, std::uint64_t frames, std::int32_t channels,
                                  std::uint64_t block_size,
                                  std::uint32_t /*workers: shared rotors, one thread*/) {
    const auto count = static_cast<std::size_t>(channels);
    // Channels 0 and 1 are the panned pair when both exist; the rest take the mono law.
    const std::size_t panned = count >= 2 ? 2 : 0;
    const float dry_share = 1.0f - mix;
    const float wet_share = mix;
    const dsp::BiquadCoefficients k = crossover;
    float h = horn_phase;
    float d = drum_phase;

    for (std::uint64_t s = 0; s < frames; s += block_size) {
        const std::uint64_t m = std::min(block_size, frames - s);
        float* frame = data + s * count;
        for (std::uint64_t i = 0; i < m; ++i, frame += count) {
            const float theta = (sinf(h) * depth + 1.0f) * 0.7853982f;
            float sin_theta = 0.0f;
            float cos_theta = 0.0f;
            sincosf(theta, &sin_theta, &cos_theta);
            const float w = sinf(h + 1.5707964f) * 0.22f + 0.78f;
            const float g = sinf(d) * 0.1f + 0.9f;
            const float mono = ((cos_theta + sin_theta) * 0.5f) * w;
            if (panned != 0) {
                const float x0 = frame[0];
                const float low0 = dsp::biquad_step(k, crossover_states[0], x0);
                const float high0 = x0 - low0;
                frame[0] = x0 * dry_share + (low0 * g + (high0 * cos_theta) * w) * wet_share;
                const float x1 = frame[1];
                const float low1 = dsp::biquad_step(k, crossover_states[1], x1);
                const float high1 = x1 - low1;
                frame[1] = x1 * dry_share + (low1 * g + (high1 * sin_theta) * w) * wet_share;
            }
            for (std::size_t c = panned; c < count; ++c) {
                const float x = frame[c];
                const float low = dsp::biquad_step(k, crossover_states[c], x);
                const float high = x - low;
                frame[c] = x * dry_share + (low * g + high * mono) * wet_share;
            }
            h = advance_rotor(h, horn_increment);
            d = advance_rotor(d, drum_increment);
        }
        horn_phase = h;
        drum_phase = d;
    }
}

std::unique_ptr<Effect> build_rotary_speaker(EffectSpec& spec, const EffectContext& context) {
    const float rate_hz = read_float_param(spec, "rate_hz", 0.8f);
    const float depth = read_float_param(spec, "depth", 0.7f);
    const float mix = read_float_param(spec, "mix", 0.65f);
    const float crossover_hz = read_float_param(spec, "crossover_hz", 900.0f);
    return std::make_unique<RotarySpeakerEffect>(rate_hz, depth, mix, crossover_hz, context);
}

}  // namespace kemra
