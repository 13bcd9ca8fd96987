#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/effect.hpp"
#include "engine/effect_spec.hpp"

namespace kemra {

// Feed-forward hard-knee compressor: while a channel's peak envelope lies above the threshold its
// level above the threshold is divided by the ratio (in dB); the makeup gain applies to every
// sample. Each channel is detected on its own.
class CompressorEffect final : public Effect {
public:
    CompressorEffect(float threshold_db, float ratio, float attack_ms, float release_ms,
                     float makeup_db, std::int32_t channels, float sample_rate);
    CompressorEffect(const CompressorEffect&) = delete;
    CompressorEffect& operator=(const CompressorEffect&) = delete;
    ~CompressorEffect() override = default;
    void process(float* data, std::uint64_t frames, std::int32_t channels,
                 std::uint64_t block_size, std::uint32_t workers) override;

private:
    float threshold_linear;
    float ratio;  // at least 1
    float attack_coeff;
    float release_coeff;
    float makeup_linear;
    std::vector<float> envelope;  // one per channel, starts at 0
};

// Upward compressor: while a channel's peak envelope lies strictly between 0 and the threshold,
// its distance below the threshold (in dB) is divided by the ratio, with the boost capped at
// max_gain. Silence and material at or above the threshold pass unchanged.
class UpwardCompressorEffect final : public Effect {
public:
    UpwardCompressorEffect(float threshold_db, float ratio, float attack_ms, float release_ms,
                           float max_gain_db, std::int32_t channels, float sample_rate);
    UpwardCompressorEffect(const UpwardCompressorEffect&) = delete;
    UpwardCompressorEffect& operator=(const UpwardCompressorEffect&) = delete;
    ~UpwardCompressorEffect() override = default;
    void process(float* data, std::uint64_t frames, std::int32_t channels,
                 std::uint64_t block_size, std::uint32_t workers) override;

private:
    float threshold_linear;
    float ratio;  // at least 1
    float attack_coeff;
    float release_coeff;
    float max_gain_linear;
    std::vector<float> envelope;  // one per channel, starts at 0
};

// "compressor", keys in reading order:
//   "threshold_db" dBFS, default -18, unclamped;
//   "ratio"        default 4, below 1 (or NaN) counts as 1;
//   "attack_ms"    ms, default 10, floor 0.001 (NaN counts as the floor);
//   "release_ms"   ms, default 80, floor 0.001;
//   "makeup_db"    dB, default 0, unclamped, applied to every sample.
std::unique_ptr<Effect> build_compressor(EffectSpec& spec, const EffectContext& context);

// "upward_compression", keys in reading order:
//   "threshold_db" dBFS, default -42, unclamped;
//   "ratio"        default 2, below 1 (or NaN) counts as 1;
//   "attack_ms"    ms, default 12, floor 0.001;
//   "release_ms"   ms, default 120, floor 0.001;
//   "max_gain_db"  dB, default 18, cap on the computed gain (a negative value attenuates; NaN
//                  leaves the gain uncapped).
std::unique_ptr<Effect> build_upward_compression(EffectSpec& spec, const EffectContext& context);

}  // namespace kemra
