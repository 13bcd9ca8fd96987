#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/biquad.hpp"
#include "engine/effect.hpp"
#include "engine/effect_spec.hpp"

namespace kemra {

// Two-rotor cabinet by amplitude modulation and panning, no delay modulation. A low-pass crossover
// splits each channel into a drum band (amplitude-modulated by the drum rotor) and a horn band
// (amplitude-modulated by the horn rotor and, on channels 0 and 1, panned by it with a
// sine-cosine law). A mono buffer and channels from 2 up get the horn's mono gain instead.
class RotarySpeakerEffect final : public Effect {
public:
    RotarySpeakerEffect(float rate_hz, float depth, float mix, float crossover_hz,
                        const EffectContext& context);
    RotarySpeakerEffect(const RotarySpeakerEffect&) = delete;
    RotarySpeakerEffect& operator=(const RotarySpeakerEffect&) = delete;
    ~RotarySpeakerEffect() override = default;
    void process(float* data, std::uint64_t frames, std::int32_t channels,
                 std::uint64_t block_size, std::uint32_t workers) override;

private:
    float horn_increment;   // radians per sample
    float drum_increment;   // radians per sample, 0.62 x the horn's rate (at least 0.01 Hz)
    float depth;            // [0, 1]
    float mix;              // [0, 1]
    float horn_phase = 0.0f;
    float drum_phase = 0.0f;
    dsp::BiquadCoefficients crossover;
    std::vector<dsp::BiquadState> crossover_states;  // per channel
};

// "rotary_speaker":
//   "rate_hz" (horn revolutions per second, default 0.8; the drum turns at 0.62 x): at least
//     0.01 (the drum's own rate too); NaN and +inf give 0.01.
//   "depth" (horn pan depth, default 0.7): clamped to [0, 1]; NaN gives 0.
//   "mix" (wet share, default 0.65): clamped to [0, 1]; NaN gives 0.
//   "crossover_hz" (Hz, default 900): held to [5, max(0.499 x sr, 5)]; NaN gives the upper bound.
std::unique_ptr<Effect> build_rotary_speaker(EffectSpec& spec, const EffectContext& context);

}  // namespace kemra
