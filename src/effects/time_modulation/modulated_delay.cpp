#include "effects/time_modulation/modulated_delay.hpp"

#include <algorithm>
#include <cmath>

#include "dsp/fractional_tap.hpp"
#include "effects/time_modulation/common.hpp"

namespace kemra {

using time_modulation::clamp_signed_unit;
using time_modulation::clamp_unit;
using time_modulation::line_length;
using time_modulation::make_delay_lines;
using time_modulation::oscillator_rate;

namespace {

// NaN and -inf give 0.001 ms, which the one-sample floor below then covers.
float base_delay_ms(float delay_ms) {
    return std::fmax(0.001f, delay_ms);
}

// A NaN depth turns the sweep off.
float sweep_depth_ms(float depth_ms) {
    return depth_ms == depth_ms ? depth_ms : 0.0f;
}

}  // namespace

ModulatedDelayEffect::ModulatedDelayEffect(float sample_rate_value, std::int32_t channels,
                                           bool vibrato_flag, float delay_ms, float depth_ms,
                                           float rate, float mix_value, float feedback_value)
    : sample_rate(sample_rate_value),
      rate_hz(oscillator_rate(rate)),
      base_delay_samples(base_delay_ms(delay_ms) * sample_rate_value / 1000.0f),
      depth_samples(sample_rate_value * sweep_depth_ms(depth_ms) / 1000.0f),
      mix(clamp_unit(mix_value)),
      feedback(clamp_signed_unit(feedback_value)),
      vibrato(vibrato_flag) {
    if (!(base_delay_samples > 1.0f)) {
        base_delay_samples = 1.0f;
    }
    // The longest delay plus 10 ms and 4 samples of headroom. An infinite delay or depth gives an
    // infinite length, which line_length refuses.
    const float span_ms = (base_delay_ms(delay_ms) + std::fabs(sweep_depth_ms(depth_ms))) + 10.0f;
    const std::uint64_t length = line_length(ceilf(span_ms * sample_rate / 1000.0f), 4, 8);
    // Every index into the lines is reduced modulo the length, so a depth that rounding pushes
    // past the headroom still reads inside the line.
    delay_lines = make_delay_lines(channels, length);
    phase_offsets.resize(delay_lines.size());
    for (std::size_t c = 0; c < phase_offsets.size(); ++c) {
        phase_offsets[c] = static_cast<float>(c) * 1.5707964f;
    }
}

void ModulatedDelayEffect::process(float* data, std::uint64_t frames, std::int32_t channels,
                                   std::uint64_t block_size,
                                   std::uint32_t /*workers: shared oscillator, one thread*/) {
    const auto count = static_cast<std::size_t>(channels);
    std::vector<float> dry(count, 0.0f);
    std::vector<float> wet(count, 0.0f);
    const float dry_share = 1.0f - mix;
    const float wet_share = mix;
    const float fb = feedback;
    const float omega = rate_hz * 6.2831855f;
    const float depth = depth_samples;
    const float base = base_delay_samples;

    for (std::uint64_t s = 0; s < frames; s += block_size) {
        const std::uint64_t m = std::min(block_size, frames - s);
        std::uint64_t w = write_index;
        std::uint64_t n = frame_counter;
        const std::uint64_t length = delay_lines[0].size();
        float* frame = data + s * count;
        for (std::uint64_t k = 0; k < m; ++k, frame += count) {
            // The angle is deliberately left unwrapped; its precision falls with the frame count.
            const float angle = (static_cast<float>(n) / sample_rate) * omega;
            for (std::size_t c = 0; c < count; ++c) {
                dry[c] = frame[c];
                const float sweep = sinf(phase_offsets[c] + angle);
                float d = (sweep + 1.0f) * 0.5f * depth + base;
                // Also catches the NaN of a sine whose angle overflowed.
                if (!(d > 1.0f)) {
                    d = 1.0f;
                }
                wet[c] = dsp::read_fractional_tap(delay_lines[c].data(), length, w, d);
            }
            for (std::size_t c = 0; c < count; ++c) {
                frame[c] = vibrato ? wet[c] : dry[c] * dry_share + wet_share * wet[c];
                delay_lines[c][w] = wet[c] * fb + dry[c];
            }
            if (++w >= length) {
                w = 0;
            }
            ++n;
        }
        write_index = w;
        frame_counter = n;
    }
}

namespace {

struct ModulatedDelayDefaults {
    float delay_ms;
    float depth_ms;
    float rate_hz;
    float mix;
    float feedback;
};

std::unique_ptr<Effect> build_modulated_delay(EffectSpec& spec, const EffectContext& context,
                                              const ModulatedDelayDefaults& defaults, bool vibrato) {
    const float delay_ms = read_float_param(spec, "delay_ms", defaults.delay_ms);
    const float depth_ms = read_float_param(spec, "depth_ms", defaults.depth_ms);
    const float rate_hz = read_float_param(spec, "rate_hz", defaults.rate_hz);
    const float mix = read_float_param(spec, "mix", defaults.mix);
    const float feedback = read_float_param(spec, "feedback", defaults.feedback);
    return std::make_unique<ModulatedDelayEffect>(context.sample_rate, context.channels, vibrato,
                                                  delay_ms, depth_ms, rate_hz, mix, feedback);
}

}  // namespace

std::unique_ptr<Effect> build_chorus(EffectSpec& spec, const EffectContext& context) {
    return build_modulated_delay(spec, context, {18.0f, 7.5f, 0.9f, 0.35f, 0.12f}, false);
}

std::unique_ptr<Effect> build_flanger(EffectSpec& spec, const EffectContext& context) {
    return build_modulated_delay(spec, context, {2.5f, 1.8f, 0.25f, 0.45f, 0.35f}, false);
}

std::unique_ptr<Effect> build_vibrato(EffectSpec& spec, const EffectContext& context) {
    return build_modulated_delay(spec, context, {5.5f, 3.5f, 5.0f, 1.0f, 0.0f}, true);
}

}  // namespace kemra
