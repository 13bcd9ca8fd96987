#pragma once

#include <memory>

#include "engine/effect.hpp"
#include "engine/effect_spec.hpp"

namespace kemra {

// Multiplies every sample by a fixed factor.
class GainEffect final : public Effect {
public:
    explicit GainEffect(float db);
    ~GainEffect() override = default;
    void process(float* data, std::uint64_t frames, std::int32_t channels,
                 std::uint64_t block_size, std::uint32_t workers) override;

private:
    float linear_gain;  // 10^(db / 20), unclamped
};

// Hard clipper, symmetric around zero.
class ClipEffect final : public Effect {
public:
    explicit ClipEffect(float threshold);
    ~ClipEffect() override = default;
    void process(float* data, std::uint64_t frames, std::int32_t channels,
                 std::uint64_t block_size, std::uint32_t workers) override;

private:
    float threshold;  // |threshold key|, at least 0.0001
};

// tanh(x * drive) / tanh(max(drive, 1)): full scale stays full scale for drives of 1 and up.
class DistortionEffect final : public Effect {
public:
    explicit DistortionEffect(float drive);
    ~DistortionEffect() override = default;
    void process(float* data, std::uint64_t frames, std::int32_t channels,
                 std::uint64_t block_size, std::uint32_t workers) override;

private:
    float drive;       // 0.01 to the largest finite float
    float normalizer;  // tanh(max(drive, 1))
};

// "gain": "db" (dB, default 0, unclamped).
std::unique_ptr<Effect> build_gain(EffectSpec& spec, const EffectContext& context);
// "clip": "threshold" (linear, default 0.98; sign ignored, at least 0.0001).
std::unique_ptr<Effect> build_clip(EffectSpec& spec, const EffectContext& context);
// "distortion": "drive" (linear factor, default 2, at least 0.01).
std::unique_ptr<Effect> build_distortion(EffectSpec& spec, const EffectContext& context);

}  // namespace kemra
