#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/effect.hpp"
#include "engine/effect_spec.hpp"

namespace kemra {

// Peak limiter without look-ahead. Each sample asks for the gain that would bring it to the
// ceiling; that target is smoothed per channel (attack while the gain falls, release while it
// rises or holds), applied, and the result is clamped hard to +-ceiling. The clamp is what
// guarantees the ceiling while the smoothed gain is still catching up. Channels are independent.
class LimiterEffect final : public Effect {
public:
    LimiterEffect(float ceiling_db, float attack_ms, float release_ms, std::int32_t channels,
                  float sample_rate);
    LimiterEffect(const LimiterEffect&) = delete;
    LimiterEffect& operator=(const LimiterEffect&) = delete;
    ~LimiterEffect() override = default;
    void process(float* data, std::uint64_t frames, std::int32_t channels,
                 std::uint64_t block_size, std::uint32_t workers) override;

private:
    float ceiling_linear;
    float attack_coeff;
    float release_coeff;
    std::vector<float> gain_state;  // one per channel, starts at exactly 1.0
};

// "limiter", keys in reading order:
//   "ceiling_db" dBFS, default -1, unclamped (NaN or +inf: nothing is limited);
//   "attack_ms"  ms, default 1, floor 0.001 (NaN counts as the floor);
//   "release_ms" ms, default 60, floor 0.001.
std::unique_ptr<Effect> build_limiter(EffectSpec& spec, const EffectContext& context);

}  // namespace kemra
