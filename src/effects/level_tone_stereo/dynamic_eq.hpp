#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/biquad.hpp"
#include "engine/effect.hpp"
#include "engine/effect_spec.hpp"

namespace kemra {

// A peaking band whose gain follows the level in that band. Per block and channel: a bandpass
// detector at the band's centre drives a peak envelope over the unprocessed block; the envelope
// at the block's end sets the band gain (0 dB at the threshold, the full `cut_db` at twice the
// threshold and above); then the block runs through a peaking filter designed for that gain.
// Because the gain is decided once per block, the output depends on block_size (not on workers).
class DynamicEQEffect final : public Effect {
public:
    DynamicEQEffect(float frequency_hz, float threshold_db, float cut_db, float q, float attack_ms,
                    float release_ms, const EffectContext& context);
    ~DynamicEQEffect() override = default;
    DynamicEQEffect(const DynamicEQEffect&) = delete;
    DynamicEQEffect& operator=(const DynamicEQEffect&) = delete;

    void process(float* data, std::uint64_t frames, std::int32_t channels,
                 std::uint64_t block_size, std::uint32_t workers) override;
    bool follows_block_grid() const override { return true; }

private:
    float sample_rate;
    float frequency_ceiling;  // the call's ceiling for designed frequencies
    float frequency_hz;       // as read; the design clamps it to [5, frequency_ceiling]
    float threshold_linear;   // 10^(threshold_db / 20)
    float cut_db;             // band gain at full action; negative cuts, positive boosts
    float q;                  // at least 0.001
    float attack_coeff;
    float release_coeff;
    dsp::BiquadCoefficients detector_coefficients;  // 0 dB bandpass at the band's centre
    std::vector<dsp::BiquadState> detector_states;  // one per channel
    std::vector<dsp::BiquadState> cut_states;       // one per channel
    std::vector<float> envelope;                    // one per channel
};

// "dynamic_eq", keys in reading order:
//   "frequency_hz"  Hz, default 2800; designed within [5, max(0.499 * sample rate, 5)]
//                   (NaN becomes the upper bound)
//   "threshold_db"  dB, default -24, unclamped (+inf or NaN: the band never acts;
//                   -inf: any band level acts in full)
//   "cut_db"        dB, default -6, unclamped; the band gain at full action (an idle band is
//                   exactly 0 dB whatever its value; a non-finite value turns acting blocks NaN)
//   "q"             quality factor, default 1.2; at least 0.001 (NaN becomes 0.001)
//   "attack_ms"     ms, default 10; at or below 0.001 (or NaN) counts as 0.001
//   "release_ms"    ms, default 120; at or below 0.001 (or NaN) counts as 0.001
std::unique_ptr<Effect> build_dynamic_eq(EffectSpec& spec, const EffectContext& context);

}  // namespace kemra
