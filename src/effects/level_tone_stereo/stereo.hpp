#pragma once

#include <cstdint>
#include <memory>

#include "engine/effect.hpp"
#include "engine/effect_spec.hpp"

namespace kemra {

// Constant-power pan of channels 0 (left) and 1 (right): each channel is only scaled, never
// mixed into the other. A mono buffer and channels 2 and up pass unchanged. Runs on the calling
// thread; workers is ignored.
class PanEffect final : public Effect {
public:
    explicit PanEffect(float position);
    ~PanEffect() override = default;
    void process(float* data, std::uint64_t frames, std::int32_t channels,
                 std::uint64_t block_size, std::uint32_t workers) override;

private:
    float position;  // -1 full left, 0 centre, +1 full right; clamped to [-1, 1]
};

// Mid/side width of channels 0 and 1: the side signal is scaled by `width`. A mono buffer and
// channels 2 and up pass unchanged. Runs on the calling thread; workers is ignored.
class StereoWidthEffect final : public Effect {
public:
    explicit StereoWidthEffect(float width);
    ~StereoWidthEffect() override = default;
    void process(float* data, std::uint64_t frames, std::int32_t channels,
                 std::uint64_t block_size, std::uint32_t workers) override;

private:
    float width;  // at least 0; 0 is mono, 1 keeps the image, above 1 widens
};

// "pan": "position" (default 0; below -1 becomes -1, above 1 becomes 1, NaN becomes 1).
std::unique_ptr<Effect> build_pan(EffectSpec& spec, const EffectContext& context);
// "stereo_width": "width" (factor, default 1; below 0 becomes 0, NaN becomes 0, no upper bound;
// +inf turns the pair to +-inf where it differs and NaN where it is identical).
std::unique_ptr<Effect> build_stereo_width(EffectSpec& spec, const EffectContext& context);

}  // namespace kemra
