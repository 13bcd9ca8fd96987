// SPDX-License-Identifier: BSD-3-Clause
#include "effects/time_modulation/delay.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "dsp/delay_lines.hpp"
#include "dsp/lanes.hpp"
#include "effects/time_modulation/common.hpp"

namespace kemra {

using time_modulation::clamp_signed_unit;
using time_modulation::clamp_unit;

namespace {

StateRequest lines_request(float delay_ms) {
    return {"delay_ms", static_cast<double>(delay_ms), "delay lines"};
}

// e[n] = x[n - D] + feedback * e[n - D], output (1 - mix) * x + mix * e, per channel.
class DelayEffect final : public Effect {
public:
    DelayEffect(float delay_ms, float feedback, float mix, const EffectContext& context)
        : Effect(KernelKind::channel),
          feedback_(clamp_signed_unit(feedback)),
          mix_(clamp_unit(mix)),
          lines_(context.channels,
                 dsp::line_length(roundf((delay_ms * context.sample_rate) / 1000.0f), 0, 1,
                                  lines_request(delay_ms)),
                 lines_request(delay_ms)),
          write_positions_(static_cast<std::size_t>(context.channels > 0 ? context.channels : 0), 0) {}

    void reset() override {
        lines_.clear();
        std::ranges::fill(write_positions_, std::uint64_t{0});
    }

    void process_channel(float* samples, std::uint64_t frames, std::uint64_t stride,
                         std::int32_t channel) override {
        const float fb = feedback_;
        const float wet_share = mix_;
        const float dry_share = 1.0f - mix_;
        float* line = lines_.line(channel);
        std::uint64_t j = write_positions_[static_cast<std::size_t>(channel)];
        const std::uint64_t length = lines_.length();
        // Four frames at a time while their slots lie side by side in the ring (each slot is
        // read before it is written, as frame by frame, and none is touched twice); one at a time
        // across the ring's end and for the block's last frames.
        const dsp::Float4 fbs = dsp::broadcast4(fb);
        const dsp::Float4 wet_shares = dsp::broadcast4(wet_share);
        const dsp::Float4 dry_shares = dsp::broadcast4(dry_share);
        for (std::uint64_t k = 0; k < frames;) {
            if (k + 4 <= frames && j + 4 <= length) {
                const dsp::Float4 d = dsp::load_lanes<4>(line + j);
                const dsp::Float4 x = {samples[0], samples[stride], samples[2 * stride], samples[3 * stride]};
                dsp::store_lanes<4>(line + j, d * fbs + x);
                const dsp::Float4 y = dry_shares * x + wet_shares * d;
                samples[0] = y[0];
                samples[stride] = y[1];
                samples[2 * stride] = y[2];
                samples[3 * stride] = y[3];
                j = j + 4 == length ? 0 : j + 4;
                k += 4;
                samples += 4 * stride;
            } else {
                const float x = *samples;
                const float d = line[j];
                line[j] = d * fb + x;
                j = lines_.next(j);
                *samples = dry_share * x + wet_share * d;
                ++k;
                samples += stride;
            }
        }
        write_positions_[static_cast<std::size_t>(channel)] = j;
    }

private:
    float feedback_;                              // [-1, 1]
    float mix_;                                   // [0, 1]
    dsp::DelayLines lines_;                       // D samples per channel (D >= 1)
    std::vector<std::uint64_t> write_positions_;  // per channel, in [0, D)
};

// (max(0.001, delay_ms) * sr) / 1000, at least 1; NaN gives 1 (the max picks 0.001).
float ping_pong_delay_samples(float delay_ms, float sample_rate) {
    const float samples = std::fmax(0.001f, delay_ms) * sample_rate / 1000.0f;
    return samples > 1.0f ? samples : 1.0f;
}

// A fractional-sample echo whose channels 0 and 1 are crossed in the output and in the feedback.
// All channels share one write index.
class PingPongDelayEffect final : public Effect {
public:
    PingPongDelayEffect(float delay_ms, float feedback, float mix, const EffectContext& context)
        : Effect(KernelKind::frame),
          delay_samples_(ping_pong_delay_samples(delay_ms, context.sample_rate)),
          feedback_(clamp_signed_unit(feedback)),
          mix_(clamp_unit(mix)),
          lines_(context.channels, dsp::line_length(ceilf(delay_samples_), 4, 8, lines_request(delay_ms)),
                 lines_request(delay_ms)),
          wet_(static_cast<std::size_t>(context.channels > 0 ? context.channels : 0), 0.0f) {}

    void reset() override {
        lines_.clear();
        std::ranges::fill(wet_, 0.0f);
        write_index_ = 0;
    }

    void process_frames(float* frame, std::uint64_t frames, std::int32_t channels) override {
        const auto count = static_cast<std::size_t>(channels);
        const float dry_share = 1.0f - mix_;
        const float wet_share = mix_;
        const float fb = feedback_;
        const float d = delay_samples_;
        // Only channels 0 and 1 of a buffer with at least two channels swap partners.
        const std::size_t crossed = count >= 2 ? 2 : 0;
        float* wet = wet_.data();
        std::uint64_t w = write_index_;
        if (lines_.length() <= dsp::kNearTapLimit) {
            // The delay is below length - 2, so the short read serves, and its taps, shared by
            // every channel, are found once per frame.
            const auto length = static_cast<std::int32_t>(lines_.length());
            if (count == 2) {
                // Stereo, the common case, with both rings and the shares in registers.
                float* ring0 = lines_.line(0);
                float* ring1 = lines_.line(1);
                for (std::uint64_t k = 0; k < frames; ++k, frame += 2) {
                    const dsp::NearTap tap = dsp::near_tap(length, w, d);
                    const float wet0 = dsp::read_tap(ring0, tap);
                    const float wet1 = dsp::read_tap(ring1, tap);
                    const float dry0 = frame[0];
                    const float dry1 = frame[1];
                    frame[0] = dry0 * dry_share + wet1 * wet_share;
                    ring0[w] = wet1 * fb + dry0;
                    frame[1] = dry1 * dry_share + wet0 * wet_share;
                    ring1[w] = wet0 * fb + dry1;
                    w = w + 1 == static_cast<std::uint64_t>(length) ? 0 : w + 1;
                }
                write_index_ = w;
                return;
            }
            for (std::uint64_t k = 0; k < frames; ++k, frame += count) {
                const dsp::NearTap tap = dsp::near_tap(length, w, d);
                for (std::size_t c = 0; c < count; ++c) {
                    wet[c] = dsp::read_tap(lines_.line(static_cast<std::int32_t>(c)), tap);
                }
                cross(frame, wet, count, crossed, w, dry_share, wet_share, fb);
                w = lines_.next(w);
            }
            write_index_ = w;
            return;
        }
        for (std::uint64_t k = 0; k < frames; ++k, frame += count) {
            for (std::size_t c = 0; c < count; ++c) {
                wet[c] = lines_.read_fractional(static_cast<std::int32_t>(c), w, d);
            }
            cross(frame, wet, count, crossed, w, dry_share, wet_share, fb);
            w = lines_.next(w);
        }
        write_index_ = w;
    }

private:
    // One frame's output and line inputs from its taps, channels 0 and 1 crossed.
    void cross(float* frame, const float* wet, std::size_t count, std::size_t crossed, std::uint64_t w,
               float dry_share, float wet_share, float fb) {
        for (std::size_t c = 0; c < count; ++c) {
            const std::size_t partner = c < crossed ? 1 - c : c;
            const float dry = frame[c];
            frame[c] = dry * dry_share + wet[partner] * wet_share;
            lines_.line(static_cast<std::int32_t>(c))[w] = wet[partner] * fb + dry;
        }
    }

    float delay_samples_;     // at least 1, finite
    float feedback_;          // [-1, 1]
    float mix_;               // [0, 1]
    dsp::DelayLines lines_;   // max(ceil(delay_samples) + 4, 8) samples per channel
    std::vector<float> wet_;  // this frame's tap per channel
    std::uint64_t write_index_ = 0;
};

}  // namespace

std::unique_ptr<Effect> build_delay(EffectSpec& spec, const EffectContext& context) {
    const float delay_ms = read_float_param(spec, "delay_ms", 150.0f);
    const float feedback = read_float_param(spec, "feedback", 0.35f);
    const float mix = read_float_param(spec, "mix", 0.2f);
    if (!spec.builds()) {
        return nullptr;
    }
    return std::make_unique<DelayEffect>(delay_ms, feedback, mix, context);
}

std::unique_ptr<Effect> build_ping_pong_delay(EffectSpec& spec, const EffectContext& context) {
    const float delay_ms = read_float_param(spec, "delay_ms", 180.0f);
    const float feedback = read_float_param(spec, "feedback", 0.55f);
    const float mix = read_float_param(spec, "mix", 0.3f);
    if (!spec.builds()) {
        return nullptr;
    }
    return std::make_unique<PingPongDelayEffect>(delay_ms, feedback, mix, context);
}

}  // namespace kemra
