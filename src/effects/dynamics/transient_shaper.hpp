#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/effect.hpp"
#include "engine/effect_spec.hpp"

namespace kemra {

// Level-independent transient shaper. Two peak followers per channel, a fast one (1 ms rise,
// 12 ms fall) and a slow one with the spec's times; their relative difference is positive at
// onsets (scaled by "attack") and negative in decays (scaled by "sustain"). No threshold, so the
// gain depends only on the envelope's shape. The gain is held to [0.15, 4].
class TransientShaperEffect final : public Effect {
public:
    TransientShaperEffect(float attack, float sustain, float attack_ms, float release_ms,
                          std::int32_t channels, float sample_rate);
    TransientShaperEffect(const TransientShaperEffect&) = delete;
    TransientShaperEffect& operator=(const TransientShaperEffect&) = delete;
    ~TransientShaperEffect() override = default;
    void process(float* data, std::uint64_t frames, std::int32_t channels,
                 std::uint64_t block_size, std::uint32_t workers) override;

private:
    float attack_amount;   // -1 to 2
    float sustain_amount;  // -1 to 2
    float fast_attack_coeff;
    float fast_release_coeff;
    float slow_attack_coeff;
    float slow_release_coeff;
    std::vector<float> fast_envelope;  // one per channel, starts at 0
    std::vector<float> slow_envelope;  // one per channel, starts at 0
};

// "transient_shaper", keys in reading order:
//   "attack"     onset weight, default 0.7, clamped to [-1, 2] (NaN counts as 0);
//   "sustain"    decay weight, default 0.2, clamped to [-1, 2] (NaN counts as 0);
//   "attack_ms"  ms, default 18, rise time of the slow envelope, floor 0.001 (NaN counts as the
//                floor);
//   "release_ms" ms, default 120, fall time of the slow envelope, floor 0.001.
std::unique_ptr<Effect> build_transient_shaper(EffectSpec& spec, const EffectContext& context);

}  // namespace kemra
