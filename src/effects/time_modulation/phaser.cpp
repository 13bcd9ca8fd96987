#include "effects/time_modulation/phaser.hpp"

#include <algorithm>
#include <cmath>

#include "effects/time_modulation/common.hpp"
#include "engine/allocation.hpp"

namespace kemra {

using time_modulation::clamp_signed_unit;
using time_modulation::clamp_unit;
using time_modulation::oscillator_rate;

namespace {

std::vector<AllpassState> make_stage_states(std::int32_t stages, std::int32_t channels) {
    // Both factors are below 2^31, so the count cannot wrap.
    const std::uint64_t count = static_cast<std::uint64_t>(stages) * static_cast<std::uint64_t>(channels);
    require_allocatable(count, sizeof(AllpassState));
    return std::vector<AllpassState>(count);
}

}  // namespace

PhaserEffect::PhaserEffect(float rate, float depth_value, float center, float feedback_value,
                           float mix_value, std::int32_t stage_count, float sample_rate_value,
                           std::int32_t channels)
    : sample_rate(sample_rate_value),
      rate_hz(oscillator_rate(rate)),
      depth(clamp_unit(depth_value)),
      center_hz(center > 80.0f ? center : 80.0f),
      feedback(clamp_signed_unit(feedback_value)),
      mix(clamp_unit(mix_value)),
      stage_states(make_stage_states(std::max(stage_count, 1), channels)),
      feedback_states(static_cast<std::size_t>(channels), 0.0f),
      stages(std::max(stage_count, 1)) {}

void PhaserEffect::process(float* data, std::uint64_t frames, std::int32_t channels,
                           std::uint64_t block_size,
                           std::uint32_t /*workers: one coefficient per frame, one thread*/) {
    const auto count = static_cast<std::size_t>(channels);
    const auto stage_count = static_cast<std::size_t>(stages);
    const float dry_share = 1.0f - mix;
    const float wet_share = mix;
    const float fb = feedback;
    const float f_max = std::max(0.45f * sample_rate, 80.0f);
    const float omega = rate_hz * 6.2831855f;
    const float sweep_width = depth * 1.65f;

    for (std::uint64_t s = 0; s < frames; s += block_size) {
        const std::uint64_t m = std::min(block_size, frames - s);
        std::uint64_t n = frame_counter;
        float* frame = data + s * count;
        for (std::uint64_t k = 0; k < m; ++k, frame += count) {
            const float sweep = sinf(omega * (static_cast<float>(n) / sample_rate));
            const float f = (((sweep + 1.0f) * 0.5f) * sweep_width + 0.35f) * center_hz;
            // A NaN (from a sine whose angle overflowed) is held at the floor.
            const float fc = f > 80.0f ? (f < f_max ? f : f_max) : 80.0f;
            const float t = tanf(fc * 3.1415927f / sample_rate);
            const float a = (1.0f - t) / std::fmax(0.000001f, t + 1.0f);
            AllpassState* state = stage_states.data();
            for (std::size_t c = 0; c < count; ++c, state += stage_count) {
                const float x = frame[c];
                float u = feedback_states[c] * fb + x;
                for (std::size_t j = 0; j < stage_count; ++j) {
                    const float y = (state[j].y1 * a) + ((-a * u) + state[j].x1);
                    state[j].x1 = u;
                    state[j].y1 = y;
                    u = y;
                }
                feedback_states[c] = u;
                frame[c] = x * dry_share + u * wet_share;
            }
            ++n;
        }
        frame_counter = n;
    }
}

std::unique_ptr<Effect> build_phaser(EffectSpec& spec, const EffectContext& context) {
    const float rate_hz = read_float_param(spec, "rate_hz", 0.35f);
    const float depth = read_float_param(spec, "depth", 0.75f);
    const float center_hz = read_float_param(spec, "center_hz", 900.0f);
    const float feedback = read_float_param(spec, "feedback", 0.2f);
    const float mix = read_float_param(spec, "mix", 0.5f);
    const std::int32_t stages = read_int_param(spec, "stages", 4);
    return std::make_unique<PhaserEffect>(rate_hz, depth, center_hz, feedback, mix, stages,
                                          context.sample_rate, context.channels);
}

}  // namespace kemra
