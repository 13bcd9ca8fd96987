#include "effects/dynamics/limiter.hpp"

#include <cmath>

#include "dsp/helpers.hpp"
#include "effects/dynamics/dynamics_common.hpp"
#include "engine/channel_runner.hpp"

namespace kemra {

LimiterEffect::LimiterEffect(float ceiling_db, float attack_ms, float release_ms,
                             std::int32_t channels, float sample_rate)
    : ceiling_linear(dsp::db_to_linear(ceiling_db)),
      attack_coeff(dsp::smoothing_coefficient(attack_ms, sample_rate)),
      release_coeff(dsp::smoothing_coefficient(release_ms, sample_rate)),
      gain_state(static_cast<std::size_t>(channels), 1.0f) {}

void LimiterEffect::process(float* data, std::uint64_t frames, std::int32_t channels,
                            std::uint64_t block_size, std::uint32_t workers) {
    const float ceiling = ceiling_linear;
    const float attack = attack_coeff;
    const float release = release_coeff;
    float* gains = gain_state.data();
    ChannelParallelRunner::run(frames, channels, block_size, workers,
                               [=](std::int32_t c, std::uint64_t s, std::uint64_t m) {
        float g = gains[c];
        dynamics::for_each_sample(data, channels, c, s, m, [&](float x) {
            // The zero test comes first so that a silent sample never divides.
            const float magnitude = std::fabs(x);
            const float target = (x != 0.0f && magnitude > ceiling) ? ceiling / magnitude : 1.0f;
            const float k = g > target ? attack : release;
            g = (k * g) + ((1.0f - k) * target);
            const float y = x * g;
            // NaN fails both tests and passes through.
            if (y < -ceiling) {
                return -ceiling;
            }
            return y > ceiling ? ceiling : y;
        });
        gains[c] = g;
    });
}

std::unique_ptr<Effect> build_limiter(EffectSpec& spec, const EffectContext& context) {
    const float ceiling_db = read_float_param(spec, "ceiling_db", -1.0f);
    const float attack_ms = read_float_param(spec, "attack_ms", 1.0f);
    const float release_ms = read_float_param(spec, "release_ms", 60.0f);
    return std::make_unique<LimiterEffect>(ceiling_db, attack_ms, release_ms, context.channels,
                                           context.sample_rate);
}

}  // namespace kemra
