// SPDX-License-Identifier: BSD-3-Clause
#include "effects/level_tone_stereo/stereo.hpp"

#include <cmath>

#include "dsp/constants.hpp"
#include "dsp/float8.hpp"

namespace kemra {
namespace {

// Constant-power pan of channels 0 (left) and 1 (right): each channel is only scaled, never mixed
// into the other.
class PanEffect final : public Effect {
public:
    // NaN fails the first test and fmin then picks 1.
    explicit PanEffect(float position)
        : Effect(KernelKind::frame), position_(position < -1.0f ? -1.0f : std::fmin(position, 1.0f)) {
        sincosf((position_ + 1.0f) * dsp::kQuarterPi, &right_gain_, &left_gain_);
    }

    void process_frames(float* data, std::uint64_t frames, std::int32_t channels) override {
        if (channels < 2) {
            return;
        }
        const float left = left_gain_;
        const float right = right_gain_;
        std::uint64_t k = 0;
        if (channels == 2) {
            // The pair sits contiguously frame after frame, so four frames are one 8-lane multiply.
            const dsp::Float8 gains = {left, right, left, right, left, right, left, right};
            for (; k + 4 <= frames; k += 4, data += 8) {
                dsp::multiply8(data, gains);
            }
        }
        const auto stride = static_cast<std::uint64_t>(channels);
        for (; k < frames; ++k, data += stride) {
            data[0] = data[0] * left;
            data[1] = data[1] * right;
        }
    }

private:
    float position_;  // -1 full left, 0 centre, +1 full right; clamped to [-1, 1]
    float right_gain_ = 0.0f;
    float left_gain_ = 0.0f;
};

// Mid/side width of channels 0 and 1: the side signal is scaled by `width`.
class StereoWidthEffect final : public Effect {
public:
    explicit StereoWidthEffect(float width) : Effect(KernelKind::frame), width_(std::fmax(0.0f, width)) {}

    void process_frames(float* data, std::uint64_t frames, std::int32_t channels) override {
        if (channels < 2) {
            return;
        }
        const float w = width_;
        const auto stride = static_cast<std::uint64_t>(channels);
        for (std::uint64_t k = 0; k < frames; ++k, data += stride) {
            const float left = data[0];
            const float right = data[1];
            const float mid = (left + right) * 0.5f;
            const float side = ((left - right) * 0.5f) * w;
            data[0] = mid + side;
            data[1] = mid - side;
        }
    }

private:
    float width_;  // at least 0; 0 is mono, 1 keeps the image, above 1 widens
};

}  // namespace

std::unique_ptr<Effect> build_pan(EffectSpec& spec, const EffectContext&) {
    const float position = read_float_param(spec, "position", 0.0f);
    if (!spec.builds()) {
        return nullptr;
    }
    return std::make_unique<PanEffect>(position);
}

std::unique_ptr<Effect> build_stereo_width(EffectSpec& spec, const EffectContext&) {
    const float width = read_float_param(spec, "width", 1.0f);
    if (!spec.builds()) {
        return nullptr;
    }
    return std::make_unique<StereoWidthEffect>(width);
}

}  // namespace kemra
