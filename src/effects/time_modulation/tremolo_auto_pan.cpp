#include "effects/time_modulation/tremolo_auto_pan.hpp"

#include <cmath>
#include <vector>

#include "dsp/constants.hpp"
#include "dsp/phase.hpp"
#include "effects/time_modulation/common.hpp"

namespace kemra {

using time_modulation::clamp_unit;
using time_modulation::oscillator_rate;

namespace {

// A sine-driven gain between 1 - depth and 1; each channel keeps its own phase.
class TremoloEffect final : public Effect {
public:
    TremoloEffect(float rate_hz, float depth, const EffectContext& context)
        : Effect(KernelKind::channel),
          oscillator_{oscillator_rate(rate_hz) * dsp::kTwoPi / context.sample_rate},
          depth_(clamp_unit(depth)),
          phases_(static_cast<std::size_t>(context.channels), 0.0f) {}

    void process_channel(float* samples, std::uint64_t frames, std::uint64_t stride,
                         std::int32_t channel) override {
        const dsp::PhaseAccumulator oscillator = oscillator_;
        const float depth_share = depth_;
        const float floor_gain = 1.0f - depth_;
        float phase = phases_[static_cast<std::size_t>(channel)];
        for_each_sample(samples, frames, stride, [&](float x) {
            const float g = (sinf(phase) + 1.0f) * 0.5f * depth_share + floor_gain;
            phase = oscillator.advance(phase);
            return g * x;
        });
        phases_[static_cast<std::size_t>(channel)] = phase;
    }

private:
    dsp::PhaseAccumulator oscillator_;
    float depth_;                // [0, 1]
    std::vector<float> phases_;  // per channel, radians in [0, 2 pi)
};

// Sweeps the balance of channels 0 and 1 with a sine-cosine pan law.
class AutoPanEffect final : public Effect {
public:
    AutoPanEffect(float rate_hz, float depth, const EffectContext& context)
        : Effect(KernelKind::frame),
          sweep_(oscillator_rate(rate_hz), context.sample_rate),
          depth_(clamp_unit(depth)) {}

    void process_frames(float* frame, std::uint64_t frames, std::int32_t channels) override {
        if (channels < 2) {
            return;
        }
        const auto stride = static_cast<std::uint64_t>(channels);
        const float depth = depth_;
        // Locals, so that the loop does not reload members after every store into the buffer.
        const dsp::SweepAngle sweep = sweep_;
        std::uint64_t n = frame_counter_;
        for (std::uint64_t k = 0; k < frames; ++k, frame += stride, ++n) {
            const float theta = (sinf(sweep.at(n)) * depth + 1.0f) * dsp::kQuarterPi;
            float sin_theta = 0.0f;
            float cos_theta = 0.0f;
            sincosf(theta, &sin_theta, &cos_theta);
            frame[0] = frame[0] * cos_theta;
            frame[1] = frame[1] * sin_theta;
        }
        frame_counter_ = n;
    }

private:
    dsp::SweepAngle sweep_;  // at least 0.01 Hz
    float depth_;            // [0, 1]
    std::uint64_t frame_counter_ = 0;
};

}  // namespace

std::unique_ptr<Effect> build_tremolo(EffectSpec& spec, const EffectContext& context) {
    const float rate_hz = read_float_param(spec, "rate_hz", 5.0f);
    const float depth = read_float_param(spec, "depth", 0.5f);
    return std::make_unique<TremoloEffect>(rate_hz, depth, context);
}

std::unique_ptr<Effect> build_auto_pan(EffectSpec& spec, const EffectContext& context) {
    const float rate_hz = read_float_param(spec, "rate_hz", 0.35f);
    const float depth = read_float_param(spec, "depth", 1.0f);
    return std::make_unique<AutoPanEffect>(rate_hz, depth, context);
}

}  // namespace kemra
