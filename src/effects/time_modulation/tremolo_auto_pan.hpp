#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/effect.hpp"
#include "engine/effect_spec.hpp"

namespace kemra {

// Multiplies every channel by a sine-driven gain between 1 - depth and 1. Each channel keeps its
// own phase, all starting at 0, so every channel gets the same gain curve.
class TremoloEffect final : public Effect {
public:
    TremoloEffect(float rate_hz, float depth, float sample_rate, std::int32_t channels);
    TremoloEffect(const TremoloEffect&) = delete;
    TremoloEffect& operator=(const TremoloEffect&) = delete;
    ~TremoloEffect() override = default;
    void process(float* data, std::uint64_t frames, std::int32_t channels,
                 std::uint64_t block_size, std::uint32_t workers) override;

private:
    float phase_increment;       // radians per sample
    float depth;                 // [0, 1]
    std::vector<float> phases;   // per channel, radians in [0, 2 pi)
};

// Sweeps the balance of channels 0 and 1 with a sine-cosine pan law; never mixes them. Other
// channels, and a mono buffer, pass unchanged.
class AutoPanEffect final : public Effect {
public:
    AutoPanEffect(float rate_hz, float depth, float sample_rate);
    ~AutoPanEffect() override = default;
    void process(float* data, std::uint64_t frames, std::int32_t channels,
                 std::uint64_t block_size, std::uint32_t workers) override;

private:
    float sample_rate;
    float rate_hz;                   // at least 0.01
    float depth;                     // [0, 1]
    std::uint64_t frame_counter = 0;
};

// "tremolo":
//   "rate_hz" (Hz, default 5): at least 0.01; NaN and +inf give 0.01.
//   "depth" (share of level removed at the trough, default 0.5): clamped to [0, 1]; NaN gives 0.
std::unique_ptr<Effect> build_tremolo(EffectSpec& spec, const EffectContext& context);

// "auto_pan":
//   "rate_hz" (Hz, default 0.35): at least 0.01; NaN and +inf give 0.01.
//   "depth" (sweep width, default 1): clamped to [0, 1]; NaN gives 0 (held at the centre, -3 dB).
std::unique_ptr<Effect> build_auto_pan(EffectSpec& spec, const EffectContext& context);

}  // namespace kemra
