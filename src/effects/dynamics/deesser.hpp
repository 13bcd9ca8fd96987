#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/biquad.hpp"
#include "engine/effect.hpp"
#include "engine/effect_spec.hpp"

namespace kemra {

// Broadband de-esser. A high-passed copy of each channel (the side chain, never written out)
// drives a peak envelope and the compressor's hard-knee law; the share "amount" of that gain
// reduction is applied to the whole, unfiltered sample. Channels are independent.
class DeEsserEffect final : public Effect {
public:
    DeEsserEffect(float frequency_hz, float threshold_db, float ratio, float attack_ms,
                  float release_ms, float amount, const EffectContext& context);
    DeEsserEffect(const DeEsserEffect&) = delete;
    DeEsserEffect& operator=(const DeEsserEffect&) = delete;
    ~DeEsserEffect() override = default;
    void process(float* data, std::uint64_t frames, std::int32_t channels,
                 std::uint64_t block_size, std::uint32_t workers) override;

private:
    dsp::BiquadCoefficients coefficients;  // the detection high-pass, Q 0.7071068
    float threshold_linear;
    float ratio;  // at least 1
    float attack_coeff;
    float release_coeff;
    float amount;                                  // 0 to 1
    std::vector<dsp::BiquadState> sidechain_states;  // one per channel, zeroed
    std::vector<float> envelope;                     // one per channel, starts at 0
};

// "deesser", keys in reading order:
//   "frequency_hz" Hz, default 6500, held to [5, max(0.499 * sample rate, 5)] (NaN counts as the
//                  upper bound); detection high-pass corner, Q fixed at 0.7071068;
//   "threshold_db" dBFS, default -28, unclamped, compared with the side-chain envelope;
//   "ratio"        default 4, below 1 (or NaN) counts as 1;
//   "attack_ms"    ms, default 2, floor 0.001 (NaN counts as the floor);
//   "release_ms"   ms, default 60, floor 0.001;
//   "amount"       share of the gain reduction applied, default 1, clamped to [0, 1] (NaN
//                  counts as 0).
std::unique_ptr<Effect> build_deesser(EffectSpec& spec, const EffectContext& context);

}  // namespace kemra
