#include "effects/time_modulation/tremolo_auto_pan.hpp"

#include <algorithm>
#include <cmath>

#include "effects/time_modulation/common.hpp"
#include "engine/channel_runner.hpp"

namespace kemra {

using time_modulation::clamp_unit;
using time_modulation::oscillator_rate;

TremoloEffect::TremoloEffect(float rate_hz, float depth_value, float sample_rate,
                             std::int32_t channels)
    : phase_increment(oscillator_rate(rate_hz) * 6.2831855f / sample_rate),
      depth(clamp_unit(depth_value)),
      phases(static_cast<std::size_t>(channels), 0.0f) {}

void TremoloEffect::process(float* data, std::uint64_t frames, std::int32_t channels,
                            std::uint64_t block_size, std::uint32_t workers) {
    const float increment = phase_increment;
    const float depth_share = depth;
    const float floor_gain = 1.0f - depth;
    const auto stride = static_cast<std::uint64_t>(channels);
    ChannelParallelRunner::run(frames, channels, block_size, workers,
                               [=, this](std::int32_t c, std::uint64_t s, std::uint64_t m) {
        float phase = phases[static_cast<std::size_t>(c)];
        float* p = data + s * stride + static_cast<std::uint64_t>(c);
        for (std::uint64_t k = 0; k < m; ++k, p += stride) {
            const float g = (sinf(phase) + 1.0f) * 0.5f * depth_share + floor_gain;
            *p = g * *p;
            phase = phase + increment;
            if (phase >= 6.2831855f) {
                phase -= 6.2831855f;
                // Only a rate above the sample rate steps more than a cycle per sample; reduce it
                // fully so the phase cannot grow towards infinity.
                if (phase >= 6.2831855f) {
                    phase = fmodf(phase, 6.2831855f);
                }
            }
        }
        phases[static_cast<std::size_t>(c)] = phase;
    });
}

AutoPanEffect::AutoPanEffect(float rate, float depth_value, float sample_rate_value)
    : sample_rate(sample_rate_value), rate_hz(oscillator_rate(rate)), depth(clamp_unit(depth_value)) {}

void AutoPanEffect::process(float* data, std::uint64_t frames, std::int32_t channels,
                            std::uint64_t block_size,
                            std::uint32_t /*workers: two channels, one thread*/) {
    if (channels < 2 || frames == 0) {
        return;
    }
    const auto stride = static_cast<std::uint64_t>(channels);
    const float omega = rate_hz * 6.2831855f;
    for (std::uint64_t s = 0; s < frames; s += block_size) {
        const std::uint64_t m = std::min(block_size, frames - s);
        std::uint64_t n = frame_counter;
        float* frame = data + s * stride;
        for (std::uint64_t k = 0; k < m; ++k, frame += stride) {
            const float sweep = sinf(omega * (static_cast<float>(n) / sample_rate));
            const float theta = (sweep * depth + 1.0f) * 0.7853982f;
            float sin_theta = 0.0f;
            float cos_theta = 0.0f;
            sincosf(theta, &sin_theta, &cos_theta);
            frame[0] = frame[0] * cos_theta;
            frame[1] = frame[1] * sin_theta;
            ++n;
        }
        frame_counter = n;
    }
}

std::unique_ptr<Effect> build_tremolo(EffectSpec& spec, const EffectContext& context) {
    const float rate_hz = read_float_param(spec, "rate_hz", 5.0f);
    const float depth = read_float_param(spec, "depth", 0.5f);
    return std::make_unique<TremoloEffect>(rate_hz, depth, context.sample_rate, context.channels);
}

std::unique_ptr<Effect> build_auto_pan(EffectSpec& spec, const EffectContext& context) {
    const float rate_hz = read_float_param(spec, "rate_hz", 0.35f);
    const float depth = read_float_param(spec, "depth", 1.0f);
    return std::make_unique<AutoPanEffect>(rate_hz, depth, context.sample_rate);
}

}  // namespace kemra
