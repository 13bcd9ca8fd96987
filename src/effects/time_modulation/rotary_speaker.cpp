#include "effects/time_modulation/rotary_speaker.hpp"

#include <cmath>
#include <vector>

#include "dsp/biquad.hpp"
#include "dsp/constants.hpp"
#include "dsp/phase.hpp"
#include "effects/time_modulation/common.hpp"

namespace kemra {

using time_modulation::clamp_unit;
using time_modulation::oscillator_rate;

namespace {

// A low-pass crossover splits each channel into a drum band (amplitude-modulated by the drum
// rotor) and a horn band (amplitude-modulated by the horn rotor and, on channels 0 and 1, panned
// by it). The rotors are shared by all channels.
class RotarySpeakerEffect final : public Effect {
public:
    RotarySpeakerEffect(float rate_hz, float depth, float mix, float crossover_hz,
                        const EffectContext& context)
        : Effect(KernelKind::frame),
          horn_{oscillator_rate(rate_hz) * dsp::kTwoPi / context.sample_rate},
          drum_{std::fmax(0.01f, oscillator_rate(rate_hz) * 0.62f) * dsp::kTwoPi / context.sample_rate},
          depth_(clamp_unit(depth)),
          mix_(clamp_unit(mix)),
          crossover_(dsp::design_biquad(dsp::FilterType::lowpass, crossover_hz, dsp::kCrossoverQ, 0.0f, 1.0f,
                                        context.sample_rate, context.frequency_ceiling)),
          crossover_states_(static_cast<std::size_t>(context.channels)) {}

    void process_frames(float* frame, std::uint64_t frames, std::int32_t channels) override {
        const auto count = static_cast<std::size_t>(channels);
        // Channels 0 and 1 are the panned pair when both exist; the rest take the mono law.
        const std::size_t panned = count >= 2 ? 2 : 0;
        const float dry_share = 1.0f - mix_;
        const float wet_share = mix_;
        const float depth = depth_;
        const dsp::BiquadCoefficients k = crossover_;
        dsp::BiquadState* states = crossover_states_.data();
        float h = horn_phase_;
        float d = drum_phase_;
        for (std::uint64_t i = 0; i < frames; ++i, frame += count) {
            const float theta = (sinf(h) * depth + 1.0f) * dsp::kQuarterPi;
            float sin_theta = 0.0f;
            float cos_theta = 0.0f;
            sincosf(theta, &sin_theta, &cos_theta);
            const float w = sinf(h + dsp::kHalfPi) * 0.22f + 0.78f;
            const float g = sinf(d) * 0.1f + 0.9f;
            const float mono = ((cos_theta + sin_theta) * 0.5f) * w;
            if (panned != 0) {
                const float x0 = frame[0];
                const float low0 = dsp::biquad_step(k, states[0], x0);
                const float high0 = x0 - low0;
                frame[0] = x0 * dry_share + (low0 * g + (high0 * cos_theta) * w) * wet_share;
                const float x1 = frame[1];
                const float low1 = dsp::biquad_step(k, states[1], x1);
                const float high1 = x1 - low1;
                frame[1] = x1 * dry_share + (low1 * g + (high1 * sin_theta) * w) * wet_share;
            }
            for (std::size_t c = panned; c < count; ++c) {
                const float x = frame[c];
                const float low = dsp::biquad_step(k, states[c], x);
                const float high = x - low;
                frame[c] = x * dry_share + (low * g + high * mono) * wet_share;
            }
            h = horn_.advance(h);
            d = drum_.advance(d);
        }
        horn_phase_ = h;
        drum_phase_ = d;
    }

private:
    dsp::PhaseAccumulator horn_;  // radians per sample
    dsp::PhaseAccumulator drum_;  // 0.62 x the horn's rate (at least 0.01 Hz)
    float depth_;                 // [0, 1]
    float mix_;                   // [0, 1]
    float horn_phase_ = 0.0f;
    float drum_phase_ = 0.0f;
    dsp::BiquadCoefficients crossover_;
    std::vector<dsp::BiquadState> crossover_states_;  // per channel
};

}  // namespace

std::unique_ptr<Effect> build_rotary_speaker(EffectSpec& spec, const EffectContext& context) {
    const float rate_hz = read_float_param(spec, "rate_hz", 0.8f);
    const float depth = read_float_param(spec, "depth", 0.7f);
    const float mix = read_float_param(spec, "mix", 0.65f);
    const float crossover_hz = read_float_param(spec, "crossover_hz", 900.0f);
    return std::make_unique<RotarySpeakerEffect>(rate_hz, depth, mix, crossover_hz, context);
}

}  // namespace kemra
