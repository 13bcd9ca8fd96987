#include "effects/level_tone_stereo/stereo.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kemra {
namespace {

constexpr float kQuarterPi = 0.785398185f;

// Calls body(first_frame, frame_count) for consecutive blocks of the buffer. The stereo effects
// are memoryless, so the split never changes their result; it only bounds each inner loop.
template <class Body>
void for_each_block(std::uint64_t frames, std::uint64_t block_size, const Body& body) {
    for (std::uint64_t s = 0; s < frames;) {
        const std::uint64_t m = std::min(block_size, frames - s);
        body(s, m);
        s += m;
    }
}

using Float8 = float __attribute__((vector_size(32)));

}  // namespace

PanEffect::PanEffect(float position_value)
    // NaN fails the first test and fmin then picks 1.
    : position(position_value < -1.0f ? -1.0f : std::fmin(position_value, 1.0f)) {}

void PanEffect::process(float* data, std::uint64_t frames, std::int32_t channels,
                        std::uint64_t block_size, std::uint32_t) {
    if (channels < 2 || frames == 0) {
        return;
    }
    const float theta = (position + 1.0f) * kQuarterPi;
    float right_gain = 0.0f;
    float left_gain = 0.0f;
    sincosf(theta, &right_gain, &left_gain);
    const auto stride = static_cast<std::uint64_t>(channels);

    if (channels == 2) {
        // The pair sits contiguously frame after frame, so four frames are one 8-lane multiply.
        const Float8 gains = {left_gain, right_gain, left_gain, right_gain,
                              left_gain, right_gain, left_gain, right_gain};
        for_each_block(frames, block_size, [&](std::uint64_t s, std::uint64_t m) {
            float* p = data + s * 2;
            std::uint64_t k = 0;
            for (; k + 4 <= m; k += 4, p += 8) {
                Float8 v;
                std::memcpy(&v, p, sizeof v);
                v *= gains;
                std::memcpy(p, &v, sizeof v);
            }
            for (; k < m; ++k, p += 2) {
                p[0] = p[0] * left_gain;
                p[1] = p[1] * right_gain;
            }
        });
        return;
    }
    for_each_block(frames, block_size, [&](std::uint64_t s, std::uint64_t m) {
        float* p = data + s * stride;
        for (std::uint64_t k = 0; k < m; ++k, p += stride) {
            p[0] = p[0] * left_gain;
            p[1] = p[1] * right_gain;
        }
    });
}

StereoWidthEffect::StereoWidthEffect(float width_value) : width(std::fmax(0.0f, width_value)) {}

void StereoWidthEffect::process(float* data, std::uint64_t frames, std::int32_t channels,
                                std::uint64_t block_size, std::uint32_t) {
    if (channels < 2 || frames == 0) {
        return;
    }
    const float w = width;
    const auto stride = static_cast<std::uint64_t>(channels);
    for_each_block(frames, block_size, [&](std::uint64_t s, std::uint64_t m) {
        float* p = data + s * stride;
        for (std::uint64_t k = 0; k < m; ++k, p += stride) {
            const float left = p[0];
            const float right = p[1];
            const float mid = (left + right) * 0.5f;
            const float side = ((left - right) * 0.5f) * w;
            p[0] = mid + side;
            p[1] = mid - side;
        }
    });
}

std::unique_ptr<Effect> build_pan(EffectSpec& spec, const EffectContext&) {
    const float position = read_float_param(spec, "position", 0.0f);
    return std::make_unique<PanEffect>(position);
}

std::unique_ptr<Effect> build_stereo_width(EffectSpec& spec, const EffectContext&) {
    const float width = read_float_param(spec, "width", 1.0f);
    return std::make_unique<StereoWidthEffect>(width);
}

}  // namespace kemra
