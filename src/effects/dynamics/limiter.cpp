#include "effects/dynamics/limiter.hpp"

#include <cmath>

#include "dsp/envelope.hpp"

namespace kemra {
namespace {

class LimiterEffect final : public Effect {
public:
    LimiterEffect(float ceiling_db, float attack_ms, float release_ms, const EffectContext& context)
        : Effect(KernelKind::channel),
          ceiling_linear_(dsp::db_to_linear(ceiling_db)),
          ballistics_(dsp::make_ballistics(attack_ms, release_ms, context.sample_rate)),
          gains_(ballistics_, context.channels, 1.0f) {}

    void process_channel(float* samples, std::uint64_t frames, std::uint64_t stride,
                         std::int32_t channel) override {
        const float ceiling = ceiling_linear_;
        const dsp::Ballistics ballistics = ballistics_;
        float g = gains_.load(channel);
        for_each_sample(samples, frames, stride, [&](float x) {
            // The zero test comes first so that a silent sample never divides.
            const float magnitude = std::fabs(x);
            const float target = (x != 0.0f && magnitude > ceiling) ? ceiling / magnitude : 1.0f;
            // Attack while the gain falls, release while it rises or holds.
            g = dsp::smooth(g, target, g > target ? ballistics.attack : ballistics.release);
            const float y = x * g;
            // NaN fails both tests and passes through.
            if (y < -ceiling) {
                return -ceiling;
            }
            return y > ceiling ? ceiling : y;
        });
        gains_.store(channel, g);
    }

private:
    float ceiling_linear_;
    dsp::Ballistics ballistics_;
    dsp::PeakFollower gains_;  // the smoothed gain per channel, starting at exactly 1
};

}  // namespace

std::unique_ptr<Effect> build_limiter(EffectSpec& spec, const EffectContext& context) {
    const float ceiling_db = read_float_param(spec, "ceiling_db", -1.0f);
    const float attack_ms = read_float_param(spec, "attack_ms", 1.0f);
    const float release_ms = read_float_param(spec, "release_ms", 60.0f);
    return std::make_unique<LimiterEffect>(ceiling_db, attack_ms, release_ms, context);
}

}  // namespace kemra
