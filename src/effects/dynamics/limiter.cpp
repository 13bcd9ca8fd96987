// SPDX-License-Identifier: BSD-3-Clause
#include "effects/dynamics/limiter.hpp"

#include <cmath>

#include "dsp/envelope.hpp"
#include "effects/lane_group_effect.hpp"

namespace kemra {
namespace {

class LimiterEffect final : public LaneGroupEffect<LimiterEffect> {
public:
    LimiterEffect(float ceiling_db, float attack_ms, float release_ms, const EffectContext& context)
        : ceiling_linear_(dsp::db_to_linear(ceiling_db)),
          ballistics_(dsp::make_ballistics(attack_ms, release_ms, context.sample_rate)),
          gains_(ballistics_, context.channels, 1.0f) {}

    void reset() override { gains_.reset(); }

private:
    friend LaneGroupEffect<LimiterEffect>;

    template <int kLanes>
    void run(float* p, std::uint64_t frames, std::uint64_t stride, std::int32_t first) {
        const dsp::Float4 ceiling = dsp::broadcast4(ceiling_linear_);
        const dsp::Float4 floor = -ceiling;
        const dsp::Float4 unity = dsp::broadcast4(1.0f);
        const dsp::Float4 zero = dsp::broadcast4(0.0f);
        const dsp::BallisticsLanes ballistics(ballistics_);
        dsp::Float4 g = gains_.load_lanes<kLanes>(first);
        for (std::uint64_t k = 0; k < frames; ++k, p += stride) {
            const dsp::Float4 x = dsp::load_lanes<kLanes>(p);
            const dsp::Float4 magnitude = dsp::abs4(x);
            // The quotient is formed in every lane but kept only where the scalar step forms it:
            // away from silence and above the ceiling.
            const dsp::Float4 target = (x != zero) & (magnitude > ceiling) ? ceiling / magnitude : unity;
            // Attack while the gain falls, release while it rises or holds.
            g = ballistics.step(g, target, g > target);
            const dsp::Float4 y = x * g;
            // NaN fails both tests and passes through.
            dsp::store_lanes<kLanes>(p, y < floor ? floor : (y > ceiling ? ceiling : y));
        }
        gains_.store_lanes<kLanes>(first, g);
    }

    float ceiling_linear_;
    dsp::Ballistics ballistics_;
    dsp::PeakFollower gains_;  // the smoothed gain per channel, starting at exactly 1
};

}  // namespace

std::unique_ptr<Effect> build_limiter(EffectSpec& spec, const EffectContext& context) {
    const float ceiling_db = read_float_param(spec, "ceiling_db", -1.0f);
    const float attack_ms = read_float_param(spec, "attack_ms", 1.0f);
    const float release_ms = read_float_param(spec, "release_ms", 60.0f);
    if (!spec.builds()) {
        return nullptr;
    }
    return std::make_unique<LimiterEffect>(ceiling_db, attack_ms, release_ms, context);
}

}  // namespace kemra
