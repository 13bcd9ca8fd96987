// SPDX-License-Identifier: BSD-3-Clause
#include "effects/time_modulation/tremolo_auto_pan.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "dsp/constants.hpp"
#include "dsp/lanes.hpp"
#include "dsp/library_math.hpp"
#include "dsp/phase.hpp"
#include "effects/time_modulation/common.hpp"

namespace kemra {

using time_modulation::clamp_unit;
using time_modulation::oscillator_rate;

namespace {

// A sine-driven gain between 1 - depth and 1; each channel keeps its own phase.
class TremoloEffect final : public Effect {
public:
    TremoloEffect(float rate_hz, float depth, const EffectContext& context)
        : Effect(KernelKind::channel_group),
          oscillator_{oscillator_rate(rate_hz) * dsp::kTwoPi / context.sample_rate},
          depth_(clamp_unit(depth)),
          phases_(static_cast<std::size_t>(context.channels), 0.0f) {}

    void reset() override { std::ranges::fill(phases_, 0.0f); }

    // Every channel starts at phase 0 and advances by the same steps, so the phases of a range
    // are normally equal: then the gain of each frame is found once for all of them (a loop
    // around the library sine that carries nothing else) and applied lane-wise. Unequal phases
    // take the gain per channel.
    void process_channel_group(float* data, std::uint64_t frames, std::uint64_t stride, std::int32_t first,
                               std::int32_t end) override {
        const auto lead = static_cast<std::size_t>(first);
        bool shared = true;
        for (auto c = lead; c < static_cast<std::size_t>(end); ++c) {
            shared = shared &&
                     std::bit_cast<std::uint32_t>(phases_[c]) == std::bit_cast<std::uint32_t>(phases_[lead]);
        }
        if (!shared) {
            for (std::int32_t c = first; c < end; ++c) {
                float gains[kRun];
                float phase = phases_[static_cast<std::size_t>(c)];
                for (std::uint64_t done = 0; done < frames; done += kRun) {
                    const std::uint64_t count = frames - done < kRun ? frames - done : kRun;
                    phase = gains_from(phase, gains, count);
                    float* p = data + done * stride + static_cast<std::uint64_t>(c);
                    for (std::uint64_t k = 0; k < count; ++k, p += stride) {
                        *p = gains[k] * *p;
                    }
                }
                phases_[static_cast<std::size_t>(c)] = phase;
            }
            return;
        }
        float gains[kRun];
        float phase = phases_[lead];
        for (std::uint64_t done = 0; done < frames; done += kRun) {
            const std::uint64_t count = frames - done < kRun ? frames - done : kRun;
            phase = gains_from(phase, gains, count);
            float* block = data + done * stride;
            dsp::for_lane_groups(first, end, [&]<int kLanes>(std::int32_t c) {
                float* p = block + c;
                for (std::uint64_t k = 0; k < count; ++k, p += stride) {
                    dsp::store_lanes<kLanes>(p, gains[k] * dsp::load_lanes<kLanes>(p));
                }
            });
        }
        for (auto c = lead; c < static_cast<std::size_t>(end); ++c) {
            phases_[c] = phase;
        }
    }

private:
    static constexpr std::uint64_t kRun = 256;

    // The gains of `count` frames from `phase` on; returns the phase after them.
    float gains_from(float phase, float* gains, std::uint64_t count) const {
        const dsp::PhaseAccumulator oscillator = oscillator_;
        const float depth_share = depth_;
        const float floor_gain = 1.0f - depth_;
        for (std::uint64_t k = 0; k < count; ++k) {
            gains[k] = phase;
            phase = oscillator.advance(phase);
        }
        dsp::library_sinf_many(gains, gains, count);
        for (std::uint64_t k = 0; k < count; ++k) {
            gains[k] = (gains[k] + 1.0f) * 0.5f * depth_share + floor_gain;
        }
        return phase;
    }

    dsp::PhaseAccumulator oscillator_;
    float depth_;                // [0, 1]
    std::vector<float> phases_;  // per channel, radians in [0, 2 pi)
};

// Sweeps the balance of channels 0 and 1 with a sine-cosine pan law.
class AutoPanEffect final : public Effect {
public:
    AutoPanEffect(float rate_hz, float depth, const EffectContext& context)
        : Effect(KernelKind::frame),
          sweep_(oscillator_rate(rate_hz), context.sample_rate),
          depth_(clamp_unit(depth)) {}

    void reset() override { frame_counter_ = 0; }

    void process_frames(float* frame, std::uint64_t frames, std::int32_t channels) override {
        if (channels < 2) {
            return;
        }
        const auto stride = static_cast<std::uint64_t>(channels);
        const float depth = depth_;
        // Locals, so that the loop does not reload members after every store into the buffer.
        const dsp::SweepAngle sweep = sweep_;
        std::uint64_t n = frame_counter_;
        // Runs of frames: the sweep's sines in a batch, the pan angles, their sines and cosines
        // in a batch, then the gains.
        constexpr std::uint64_t kRun = 256;
        float sines[kRun];
        float cosines[kRun];
        for (std::uint64_t done = 0; done < frames; done += kRun) {
            const std::uint64_t count = frames - done < kRun ? frames - done : kRun;
            sweep.fill(n, count, sines);
            dsp::library_sinf_many(sines, sines, count);
            for (std::uint64_t k = 0; k < count; ++k) {
                sines[k] = (sines[k] * depth + 1.0f) * dsp::kQuarterPi;
            }
            dsp::library_sincosf_many(sines, sines, cosines, count);
            for (std::uint64_t k = 0; k < count; ++k, frame += stride) {
                frame[0] = frame[0] * cosines[k];
                frame[1] = frame[1] * sines[k];
            }
            n += count;
        }
        frame_counter_ = n;
    }

private:
    dsp::SweepAngle sweep_;  // at least 0.01 Hz
    float depth_;            // [0, 1]
    std::uint64_t frame_counter_ = 0;
};

}  // namespace

std::unique_ptr<Effect> build_tremolo(EffectSpec& spec, const EffectContext& context) {
    const float rate_hz = read_float_param(spec, "rate_hz", 5.0f);
    const float depth = read_float_param(spec, "depth", 0.5f);
    if (!spec.builds()) {
        return nullptr;
    }
    return std::make_unique<TremoloEffect>(rate_hz, depth, context);
}

std::unique_ptr<Effect> build_auto_pan(EffectSpec& spec, const EffectContext& context) {
    const float rate_hz = read_float_param(spec, "rate_hz", 0.35f);
    const float depth = read_float_param(spec, "depth", 1.0f);
    if (!spec.builds()) {
        return nullptr;
    }
    return std::make_unique<AutoPanEffect>(rate_hz, depth, context);
}

}  // namespace kemra
