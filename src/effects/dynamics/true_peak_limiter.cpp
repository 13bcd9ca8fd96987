// SPDX-License-Identifier: BSD-3-Clause
#include "effects/dynamics/true_peak_limiter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "dsp/delay_lines.hpp"
#include "dsp/envelope.hpp"
#include "dsp/level_meter.hpp"
#include "memory/allocation.hpp"

namespace kemra {
namespace {

constexpr std::uint64_t kTaps = dsp::kTruePeakTaps;
// Frames from an interpolator's oldest tap to its newest: the span within which a varying gain
// can make the interpolated output differ from the gain times the interpolated input.
constexpr std::uint64_t kSpan = kTaps - 1;
// The meter's short interpolator reads peaks of content near the Nyquist frequency up to about
// half a decibel low, where the resamplers that other meters and players use at their default
// settings read them fully. So detection also takes the points a quarter, a half and three
// quarters between frames of such a resampler's 4x interpolator: a full-band sinc of 32 taps, each
// point's taps under a Kaiser window (beta 9) centred on the point, scaled to unity gain at 0 Hz.
// A longer or differently windowed interpolator reads noisy, bright attacks higher still (a 48-tap
// one about 0.2 dB above those meters on plucked strings) and limits material they read below the
// ceiling. Coefficient k multiplies the sample k steps back from the newest, and the points lie
// between the newest's 16th and 15th frames back; scripts/long_interpolator.py prints them. The
// bound on the meter's reading does not rest on them: they only make the held gain lower where
// the band-limited signal peaks higher than the meter sees.
constexpr std::uint64_t kLongTaps = 32;
constexpr float kLongQuarter[kLongTaps] = {
    -2.26541288e-05f, 0.000101868063f,  -0.000286324503f, 0.000651257229f, -0.00130060967f, 0.00237103831f,
    -0.00403652759f,  0.00651619583f,   -0.010090977f,    0.0151415141f,   -0.022235902f,   0.0323423408f,
    -0.0473989099f,   0.0721440017f,    -0.122236066f,    0.297322392f,    0.899392366f,    -0.175456002f,
    0.0919503644f,    -0.0580353104f,   0.0390605144f,    -0.0268254187f,  0.0183860529f,   -0.0124022514f,
    0.00814592186f,   -0.00515877595f,  0.00311689544f,   -0.00177325681f, 0.000932653667f, -0.000440455275f,
    0.00017686325f,   -5.28021374e-05f,
};
constexpr float kLongHalf[kLongTaps] = {
    -5.05526623e-05f, 0.000191807892f,  -0.000505016244f, 0.00110617536f, -0.0021533214f, 0.0038522114f,
    -0.00646351371f,  0.0103159854f,    -0.015835369f,    0.0236103591f,  -0.0345464945f, 0.0502463244f,
    -0.07406573f,     0.114729732f,     -0.204426795f,    0.633994222f,   0.633994222f,   -0.204426795f,
    0.114729732f,     -0.07406573f,     0.0502463244f,    -0.0345464945f, 0.0236103591f,  -0.015835369f,
    0.0103159854f,    -0.00646351371f,  0.0038522114f,    -0.0021533214f, 0.00110617536f, -0.000505016244f,
    0.000191807892f,  -5.05526623e-05f,
};
// The points between frames j and j + 1 have frame j + 16 as their newest input for the long
// interpolator, j + 6 for the meter's: detection runs 16 frames behind the input.
constexpr std::uint64_t kDetectAhead = kLongTaps / 2;
constexpr std::uint64_t kMeterBehind = kDetectAhead - 6;
// Detection history per channel, written twice (at i and i + kRing) so that the last kLongTaps
// samples are always contiguous.
constexpr std::uint64_t kRing = 64;

// The largest sum over the interpolator's phases of |tap| x the taps' distance from the best
// reference tap (2.399 for phases 1 and 2, 0.878 for 0 and 3): the factor by which a gain whose
// relative change per frame is sigma can lift an interpolated point above what a constant gain
// gives, per unit of sigma (see the header).
constexpr float kSpread = 2.4f;
// Covers the rounding of detection in float32 against the meter's double precision, of the gain
// and of the product: all well below 1e-5 of the level.
constexpr float kRounding = 1.00002f;

// Held gains are summed exactly in 64-bit fixed point with this many fraction bits, so that the
// moving average neither drifts nor depends on where a call begins; 1.0 is exact.
constexpr int kFractionBits = 44;
constexpr std::int64_t kOne = std::int64_t{1} << kFractionBits;
constexpr float kToFixed = 17592186044416.0f;  // 2^44
constexpr float kFromFixed = 1.0f / kToFixed;  // 2^-44, exact

// At most 2^18 look-ahead frames (50 ms up to 5.2 MHz): the sum of L + 1 held gains then stays
// below 2^62, and (L + 1) x 2^44 is exact in float, so a held gain of 1 averages to exactly 1.
constexpr std::uint64_t kMaxLookahead = (std::uint64_t{1} << 18) - 1;

float clamp_lookahead_ms(float ms) {
    return std::fmin(50.0f, std::fmax(0.5f, ms));  // NaN: fmax picks 0.5
}

StateRequest lookahead_request(float lookahead_ms) {
    return {"lookahead_ms", static_cast<double>(lookahead_ms), "look-ahead buffers"};
}

class TruePeakLimiterEffect final : public Effect {
public:
    TruePeakLimiterEffect(float ceiling_db, float lookahead_ms, float release_ms,
                          const EffectContext& context)
        : Effect(KernelKind::frame),
          channels_(static_cast<std::uint64_t>(context.channels > 0 ? context.channels : 0)),
          lookahead_(std::min(kMaxLookahead,
                              static_cast<std::uint64_t>(roundf(
                                  (clamp_lookahead_ms(lookahead_ms) * context.sample_rate) / 1000.0f)))),
          window_(lookahead_ + 2 * kSpan + 1),
          release_coeff_(dsp::smoothing_coefficient(std::fmax(1.0f, release_ms), context.sample_rate)),
          delayed_(context.channels, lookahead_ + kSpan + kDetectAhead, lookahead_request(lookahead_ms)),
          history_(checked(channels_ * 2 * kRing, sizeof(float), lookahead_ms)),
          peaks_(checked(window_, sizeof(float), lookahead_ms)),
          peak_frames_(checked(window_, sizeof(std::uint64_t), lookahead_ms)),
          held_(checked(lookahead_ + 1, sizeof(std::int64_t), lookahead_ms)) {
        for (std::uint64_t k = 0; k < kTaps; ++k) {
            phases_[0][k] = static_cast<float>(dsp::kTruePeakPhase0[k]);
            phases_[1][k] = static_cast<float>(dsp::kTruePeakPhase1[k]);
            phases_[2][k] = static_cast<float>(dsp::kTruePeakPhase1[kTaps - 1 - k]);
            phases_[3][k] = static_cast<float>(dsp::kTruePeakPhase0[kTaps - 1 - k]);
        }
        // The largest relative change of the gain per frame: the ramp's 1 / (L + 1), or the
        // release's 1 - k where that is faster, plus the rounding of each step.
        const float ramp = 1.0f / static_cast<float>(lookahead_ + 1);
        const float sigma = std::fmax(ramp, 1.0f - release_coeff_) + 0x1p-21f;
        const float ceiling = dsp::db_to_linear(ceiling_db);
        const float aim = ceiling / ((1.0f + sigma * kSpread) * kRounding);
        aim_ = std::isnan(aim) ? INFINITY : aim;
        reset();
    }

    std::uint64_t latency() const override { return lookahead_ + kSpan + kDetectAhead; }

    void reset() override {
        delayed_.clear();
        history_.zero();
        ring_position_ = 0;
        previous_points_ = 0.0f;
        peak_count_ = 0;
        peak_head_ = 0;
        peak_size_ = 0;
        std::fill_n(held_.data(), lookahead_ + 1, kOne);
        held_sum_ = kOne * static_cast<std::int64_t>(lookahead_ + 1);
        held_position_ = 0;
        ramped_ = 1.0f;
        shortfall_ = 0.0f;
        write_position_ = 0;
    }

    void process_frames(float* frame, std::uint64_t frames, std::int32_t channels) override {
        const auto count = static_cast<std::uint64_t>(channels);
        const float ramp_frames = static_cast<float>(lookahead_ + 1);
        for (std::uint64_t n = 0; n < frames; ++n, frame += count) {
            // 1. This frame into the detection history; the interpolated points whose newest
            //    input it is, and the sample six frames back, give the true peak around that frame.
            const std::uint64_t slot = ring_position_;
            float points = 0.0f;
            float sample_peak = 0.0f;
            for (std::uint64_t c = 0; c < count; ++c) {
                float* line = history_.data() + c * 2 * kRing;
                const float x = frame[c];
                const float detected = std::isfinite(x) ? x : 0.0f;
                line[slot] = detected;
                line[slot + kRing] = detected;
                points = std::fmax(points, interpolated_peak(line + slot + kRing));
                points = std::fmax(points, long_peak(line + slot + kRing));
                sample_peak = std::fmax(sample_peak, std::fabs(line[slot + kRing - kDetectAhead]));
            }
            ring_position_ = slot + 1 == kRing ? 0 : slot + 1;
            const float peak = std::fmax(sample_peak, std::fmax(points, previous_points_));
            previous_points_ = points;

            // 2. The largest peak over the window, kept in a queue of decreasing peaks.
            push_peak(peak);
            const float loudest = peaks_[peak_head_];

            // 3. The gain that window asks for, in fixed point (rounded down), averaged over the
            //    look-ahead: a ramp that reaches it before the peak and holds it past the span.
            std::int64_t held = kOne;
            if (!(loudest <= aim_)) {
                const float wanted = aim_ / loudest;  // below 1; 0 for an infinite peak
                held = static_cast<std::int64_t>(wanted * kToFixed);
            }
            held_sum_ += held - held_[held_position_];
            held_[held_position_] = held;
            held_position_ = held_position_ + 1 == lookahead_ + 1 ? 0 : held_position_ + 1;
            const float ramped = (static_cast<float>(held_sum_) * kFromFixed) / ramp_frames;

            // 4. Falls with the ramp, rises with the release; never above the ramp. The state is
            //    the release's shortfall below the ramp, not the gain: near 1 a float gain has
            //    too coarse a grid for a slow release's steps, which would stall short of 1.
            const float shortfall = (ramped - ramped_) + shortfall_;
            ramped_ = ramped;
            shortfall_ = shortfall > 0.0f ? release_coeff_ * shortfall : 0.0f;
            float gain = ramped - shortfall_;
            if (gain == ramped) {
                shortfall_ = 0.0f;  // released to the ramp within rounding: exactly there
            }

            // 5. The frame that lags by latency() out, through the gain.
            const std::uint64_t w = write_position_;
            for (std::uint64_t c = 0; c < count; ++c) {
                float* line = delayed_.line(static_cast<std::int32_t>(c));
                const float late = line[w];
                line[w] = frame[c];
                frame[c] = late * gain;
            }
            write_position_ = delayed_.next(w);
        }
    }

private:
    static std::uint64_t checked(std::uint64_t count, std::uint64_t size, float lookahead_ms) {
        require_allocatable(count, size, lookahead_request(lookahead_ms));
        return count;
    }

    // The largest magnitude of the meter's four points between the frames kDetectAhead and
    // kDetectAhead - 1 before newest[0] (older inputs at newest[-k]); a sum that overflows counts
    // as infinite.
    float interpolated_peak(const float* newest) const {
        newest -= kMeterBehind;
        float largest = 0.0f;
        for (const auto& taps : phases_) {
            float sum = 0.0f;
            for (std::uint64_t k = 0; k < kTaps; ++k) {
                sum += taps[k] * *(newest - k);
            }
            const float magnitude = std::fabs(sum);
            largest = std::fmax(largest, std::isnan(magnitude) ? INFINITY : magnitude);
        }
        return largest;
    }

    // The same for the long interpolator's three points.
    static float long_peak(const float* newest) {
        float quarter = 0.0f, half = 0.0f, three_quarters = 0.0f;
        for (std::uint64_t k = 0; k < kLongTaps; ++k) {
            const float x = *(newest - k);
            quarter += kLongQuarter[k] * x;
            half += kLongHalf[k] * x;
            three_quarters += kLongQuarter[kLongTaps - 1 - k] * x;
        }
        const float largest =
            std::fmax(std::fabs(quarter), std::fmax(std::fabs(half), std::fabs(three_quarters)));
        return std::isnan(largest) || std::isnan(quarter + half + three_quarters) ? INFINITY : largest;
    }

    void push_peak(float peak) {
        // Entries no larger than the new one can never be the window's largest again.
        while (peak_size_ > 0 && peaks_[back()] <= peak) {
            --peak_size_;
        }
        const std::uint64_t at = (peak_head_ + peak_size_) % window_;
        peaks_[at] = peak;
        peak_frames_[at] = peak_count_;
        ++peak_size_;
        // The window holds the last window_ peaks.
        if (peak_frames_[peak_head_] + window_ <= peak_count_) {
            peak_head_ = peak_head_ + 1 == window_ ? 0 : peak_head_ + 1;
            --peak_size_;
        }
        ++peak_count_;
    }

    std::uint64_t back() const { return (peak_head_ + peak_size_ - 1) % window_; }

    std::uint64_t channels_;
    std::uint64_t lookahead_;  // L frames
    std::uint64_t window_;     // L + 2 * kSpan + 1 peaks
    float release_coeff_;
    float aim_ = 0.0f;  // the ceiling less the margin, linear
    float phases_[4][kTaps] = {};

    dsp::DelayLines delayed_;  // the input, latency() frames per channel
    std::uint64_t write_position_ = 0;
    ZeroedArray<float> history_;  // per channel: 2 * kRing detection samples
    std::uint64_t ring_position_ = 0;
    float previous_points_ = 0.0f;            // the points of the frame before
    ZeroedArray<float> peaks_;                // queue of decreasing peaks, in a ring of window_
    ZeroedArray<std::uint64_t> peak_frames_;  // the count of each queued peak
    std::uint64_t peak_count_ = 0;
    std::uint64_t peak_head_ = 0;
    std::uint64_t peak_size_ = 0;
    ZeroedArray<std::int64_t> held_;  // the last L + 1 held gains, fixed point
    std::int64_t held_sum_ = 0;
    std::uint64_t held_position_ = 0;
    float ramped_ = 1.0f;     // the ramp's value at the frame before
    float shortfall_ = 0.0f;  // how far the gain lies below the ramp, releasing
};

}  // namespace

std::unique_ptr<Effect> build_true_peak_limiter(EffectSpec& spec, const EffectContext& context) {
    const float ceiling_db = read_float_param(spec, "ceiling_db", -1.0f);
    const float lookahead_ms = read_float_param(spec, "lookahead_ms", 5.0f);
    const float release_ms = read_float_param(spec, "release_ms", 100.0f);
    if (!spec.builds()) {
        return nullptr;
    }
    return std::make_unique<TruePeakLimiterEffect>(ceiling_db, lookahead_ms, release_ms, context);
}

}  // namespace kemra
