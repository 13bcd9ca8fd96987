#include "effects/time_modulation/delay.hpp"

#include <algorithm>
#include <cmath>

#include "dsp/fractional_tap.hpp"
#include "effects/time_modulation/common.hpp"
#include "engine/channel_runner.hpp"

namespace kemra {

using time_modulation::clamp_signed_unit;
using time_modulation::clamp_unit;
using time_modulation::line_length;
using time_modulation::make_delay_lines;

DelayEffect::DelayEffect(float delay_ms, float feedback_value, float mix_value, float sample_rate,
                         std::int32_t channels)
    : feedback(clamp_signed_unit(feedback_value)),
      mix(clamp_unit(mix_value)),
      delay_lines(make_delay_lines(channels, line_length(roundf((delay_ms * sample_rate) / 1000.0f), 0, 1))),
      write_positions(delay_lines.size(), 0) {}

void DelayEffect::process(float* data, std::uint64_t frames, std::int32_t channels,
                          std::uint64_t block_size, std::uint32_t workers) {
    const float fb = feedback;
    const float wet_share = mix;
    const float dry_share = 1.0f - mix;
    const auto stride = static_cast<std::uint64_t>(channels);
    ChannelParallelRunner::run(frames, channels, block_size, workers,
                               [=, this](std::int32_t c, std::uint64_t s, std::uint64_t m) {
        float* line = delay_lines[static_cast<std::size_t>(c)].data();
        const std::uint64_t length = delay_lines[static_cast<std::size_t>(c)].size();
        std::uint64_t j = write_positions[static_cast<std::size_t>(c)];
        float* p = data + s * stride + static_cast<std::uint64_t>(c);
        for (std::uint64_t k = 0; k < m; ++k, p += stride) {
            const float x = *p;
            const float d = line[j];
            *p = dry_share * x + wet_share * d;
            line[j] = d * fb + x;
            if (++j == length) {
                j = 0;
            }
        }
        write_positions[static_cast<std::size_t>(c)] = j;
    });
}

namespace {

// (max(0.001, delay_ms) * sr) / 1000, at least 1; NaN gives 1 (the max picks 0.001).
float ping_pong_delay_samples(float delay_ms, float sample_rate) {
    const float samples = std::fmax(0.001f, delay_ms) * sample_rate / 1000.0f;
    return samples > 1.0f ? samples : 1.0f;
}

}  // namespace

PingPongDelayEffect::PingPongDelayEffect(float delay_ms, float feedback_value, float mix_value,
                                         float sample_rate, std::int32_t channels)
    : delay_samples(ping_pong_delay_samples(delay_ms, sample_rate)),
      feedback(clamp_signed_unit(feedback_value)),
      mix(clamp_unit(mix_value)),
      delay_lines(make_delay_lines(channels, line_length(ceilf(delay_samples), 4, 8))) {}

void PingPongDelayEffect::process(float* data, std::uint64_t frames, std::int32_t channels,
                                  std::uint64_t block_size,
                                  std::uint32_t /*workers: coupled channels stay on this thread*/) {
    const auto count = static_cast<std::size_t>(channels);
    std::vector<float> dry(count, 0.0f);
    std::vector<float> wet(count, 0.0f);
    const float dry_share = 1.0f - mix;
    const float wet_share = mix;
    const float fb = feedback;
    const float d = delay_samples;
    // Only channels 0 and 1 of a buffer with at least two channels swap partners.
    const std::size_t crossed = count >= 2 ? 2 : 0;

    for (std::uint64_t s = 0; s < frames; s += block_size) {
        const std::uint64_t m = std::min(block_size, frames - s);
        std::uint64_t w = write_index;
        const std::uint64_t length = delay_lines[0].size();
        float* frame = data + s * count;
        for (std::uint64_t k = 0; k < m; ++k, frame += count) {
            for (std::size_t c = 0; c < count; ++c) {
                dry[c] = frame[c];
                wet[c] = dsp::read_fractional_tap(delay_lines[c].data(), length, w, d);
            }
            for (std::size_t c = 0; c < count; ++c) {
                const std::size_t partner = c < crossed ? 1 - c : c;
                frame[c] = dry[c] * dry_share + wet[partner] * wet_share;
                delay_lines[c][w] = wet[partner] * fb + dry[c];
            }
            if (++w >= length) {
                w = 0;
            }
        }
        write_index = w;
    }
}

std::unique_ptr<Effect> build_delay(EffectSpec& spec, const EffectContext& context) {
    const float delay_ms = read_float_param(spec, "delay_ms", 150.0f);
    const float feedback = read_float_param(spec, "feedback", 0.35f);
    const float mix = read_float_param(spec, "mix", 0.2f);
    return std::make_unique<DelayEffect>(delay_ms, feedback, mix, context.sample_rate, context.channels);
}

std::unique_ptr<Effect> build_ping_pong_delay(EffectSpec& spec, const EffectContext& context) {
    const float delay_ms = read_float_param(spec, "delay_ms", 180.0f);
    const float feedback = read_float_param(spec, "feedback", 0.55f);
    const float mix = read_float_param(spec, "mix", 0.3f);
    return std::make_unique<PingPongDelayEffect>(delay_ms, feedback, mix, context.sample_rate,
                                                 context.channels);
}

}  // namespace kemra
