#include "effects/level_tone_stereo/level.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "dsp/helpers.hpp"
#include "engine/channel_runner.hpp"

namespace kemra {
namespace {

// Eight floats handled as one value; the compiler maps it onto the widest vector unit it may use.
using Float8 = float __attribute__((vector_size(32)));

void scale_contiguous(float* samples, std::uint64_t count, float factor) {
    std::uint64_t k = 0;
    for (; k + 8 <= count; k += 8) {
        Float8 v;
        std::memcpy(&v, samples + k, sizeof v);
        v *= factor;
        std::memcpy(samples + k, &v, sizeof v);
    }
    for (; k < count; ++k) {
        samples[k] = factor * samples[k];
    }
}

}  // namespace

GainEffect::GainEffect(float db) : linear_gain(dsp::db_to_linear(db)) {}

void GainEffect::process(float* data, std::uint64_t frames, std::int32_t channels,
                         std::uint64_t block_size, std::uint32_t workers) {
    const float g = linear_gain;
    const auto stride = static_cast<std::uint64_t>(channels);
    if (channels < 2 || workers < 2) {
        // Every channel would be walked on this thread anyway, and every sample gets the same
        // factor, so each block's frames are scaled as one contiguous span, eight at a time.
        for (std::uint64_t s = 0; s < frames;) {
            const std::uint64_t m = std::min(block_size, frames - s);
            scale_contiguous(data + s * stride, m * stride, g);
            s += m;
        }
        return;
    }
    ChannelParallelRunner::run(frames, channels, block_size, workers,
                               [=](std::int32_t c, std::uint64_t s, std::uint64_t m) {
        float* p = data + s * stride + static_cast<std::uint64_t>(c);
        for (std::uint64_t k = 0; k < m; ++k, p += stride) {
            *p = g * *p;
        }
    });
}

ClipEffect::ClipEffect(float threshold_value) : threshold(std::fmax(0.0001f, std::fabs(threshold_value))) {}

void ClipEffect::process(float* data, std::uint64_t frames, std::int32_t channels,
                         std::uint64_t block_size, std::uint32_t workers) {
    const float t = threshold;
    const auto stride = static_cast<std::uint64_t>(channels);
    ChannelParallelRunner::run(frames, channels, block_size, workers,
                               [=](std::int32_t c, std::uint64_t s, std::uint64_t m) {
        float* p = data + s * stride + static_cast<std::uint64_t>(c);
        for (std::uint64_t k = 0; k < m; ++k, p += stride) {
            // The lower bound first; a NaN sample fails both tests and passes through. Written
            // as two selects (not branches) so that the compiler can use min/max instructions,
            // whose operand order gives exactly these NaN semantics.
            const float x = *p;
            const float lower = x < -t ? -t : x;
            *p = lower > t ? t : lower;
        }
    });
}

// The drive is also held below infinity: an infinite drive would turn silent samples into NaN
// (0 x inf), while the largest finite drive gives the same hard square wave and keeps 0 at 0.
DistortionEffect::DistortionEffect(float drive_value)
    : drive(std::fmin(std::fmax(0.01f, drive_value), FLT_MAX)), normalizer(tanhf(std::fmax(drive, 1.0f))) {}

void DistortionEffect::process(float* data, std::uint64_t frames, std::int32_t channels,
                               std::uint64_t block_size, std::uint32_t workers) {
    const float d = drive;
    const float n = normalizer;
    const auto stride = static_cast<std::uint64_t>(channels);
    ChannelParallelRunner::run(frames, channels, block_size, workers,
                               [=](std::int32_t c, std::uint64_t s, std::uint64_t m) {
        float* p = data + s * stride + static_cast<std::uint64_t>(c);
        for (std::uint64_t k = 0; k < m; ++k, p += stride) {
            *p = tanhf(*p * d) / n;
        }
    });
}

std::unique_ptr<Effect> build_gain(EffectSpec& spec, const EffectContext&) {
    const float db = read_float_param(spec, "db", 0.0f);
    return std::make_unique<GainEffect>(db);
}

std::unique_ptr<Effect> build_clip(EffectSpec& spec, const EffectContext&) {
    const float threshold = read_float_param(spec, "threshold", 0.98f);
    return std::make_unique<ClipEffect>(threshold);
}

std::unique_ptr<Effect> build_distortion(EffectSpec& spec, const EffectContext&) {
    const float drive = read_float_param(spec, "drive", 2.0f);
    return std::make_unique<DistortionEffect>(drive);
}

}  // namespace kemra
