// SPDX-License-Identifier: BSD-3-Clause
#include "effects/time_modulation/phaser.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "dsp/constants.hpp"
#include "dsp/lanes.hpp"
#include "dsp/library_math.hpp"
#include "dsp/phase.hpp"
#include "effects/time_modulation/common.hpp"
#include "engine/interruption.hpp"
#include "memory/allocation.hpp"

namespace kemra {

using time_modulation::clamp_signed_unit;
using time_modulation::clamp_unit;
using time_modulation::oscillator_rate;

namespace {

// Previous input and output of one first-order all-pass stage.
struct AllpassState {
    float x1 = 0.0f;
    float y1 = 0.0f;
};

constexpr std::size_t kStagesPerStopCheck = std::size_t{1} << 16;

// The lowest break frequency: 80 Hz while that lies below half the rate (rates above 160 Hz).
// At lower rates 80 Hz would put the tangent's angle at or past a quarter turn, the all-pass
// pole on or outside the unit circle and the output out of bounds; there the sweep is held at
// 0.45 x sample rate, the ceiling it has at every rate.
float sweep_floor_hz(float sample_rate) {
    return 80.0f < 0.5f * sample_rate ? 80.0f : 0.45f * sample_rate;
}

ZeroedArray<AllpassState> make_stage_states(std::int32_t stages, std::int32_t channels) {
    // Both factors are below 2^31, so the count cannot wrap.
    const std::uint64_t count = static_cast<std::uint64_t>(stages) * static_cast<std::uint64_t>(channels);
    require_allocatable(count, sizeof(AllpassState),
                        {"stages", static_cast<double>(stages), "all-pass stages"});
    return ZeroedArray<AllpassState>(count);
}

// A chain of identical first-order all-pass stages whose break frequency one sine sweeps for all
// channels at once, with the chain's previous output fed back into its input and a dry/wet mix.
class PhaserEffect final : public Effect {
public:
    PhaserEffect(float rate_hz, float depth, float center_hz, float feedback, float mix, std::int32_t stages,
                 const EffectContext& context)
        : Effect(KernelKind::channel_group),
          sample_rate_(context.sample_rate),
          sweep_(oscillator_rate(rate_hz), context.sample_rate),
          depth_(clamp_unit(depth)),
          center_hz_(center_hz > 80.0f ? center_hz : 80.0f),
          floor_hz_(sweep_floor_hz(context.sample_rate)),
          feedback_(clamp_signed_unit(feedback)),
          mix_(clamp_unit(mix)),
          stages_(std::max(stages, 1)),
          stage_states_(make_stage_states(stages_, context.channels)),
          feedback_states_(static_cast<std::size_t>(context.channels), 0.0f),
          frame_counters_(static_cast<std::size_t>(context.channels), 0) {}

    void reset() override {
        stage_states_.zero();
        std::ranges::fill(feedback_states_, 0.0f);
        std::ranges::fill(frame_counters_, std::uint64_t{0});
    }

    void process_channel_group(float* data, std::uint64_t frames, std::uint64_t stride, std::int32_t first,
                               std::int32_t end) override {
        const auto lead = static_cast<std::size_t>(first);
        std::uint64_t n = frame_counters_[lead];
        if (stages_ <= kMaxLaneStages) {
            walk_lanes(data, frames, stride, first, end, n);
        } else if (end - first == 2) {
            walk<2>(data, frames, stride, first, 2, n);
        } else {
            walk<0>(data, frames, stride, first, end - first, n);
        }
        for (auto c = lead; c < static_cast<std::size_t>(end); ++c) {
            frame_counters_[c] = n;
        }
    }

    // The sweep (a sine and a tangent per frame) costs about as much as 24 all-pass steps; a
    // range must carry at least that much cascade work for a thread of its own to pay.
    bool worth_splitting(std::int32_t channels, std::int32_t parts) const override {
        return static_cast<std::int64_t>(channels) * stages_ >= 24 * static_cast<std::int64_t>(parts);
    }

private:
    // The all-pass coefficient of frame n, the same for every channel.
    struct Sweep {
        dsp::SweepAngle angle;
        float sample_rate;
        float sweep_width;
        float center_hz;
        float f_min;
        float f_max;

        float coefficient(std::uint64_t n) const { return coefficient_at(angle.at(n)); }

        // The coefficient for the sweep's angle at a frame.
        float coefficient_at(float radians) const {
            return coefficient_from_tangent(tanf(tangent_argument(sinf(radians))));
        }

        // The break frequency's angle, fc pi / sample rate, for the sine of the sweep's angle.
        float tangent_argument(float position) const {
            const float f = (((position + 1.0f) * 0.5f) * sweep_width + 0.35f) * center_hz;
            // A NaN (from a sine whose angle overflowed) is held at the floor.
            const float fc = f > f_min ? (f < f_max ? f : f_max) : f_min;
            return fc * dsp::kPi / sample_rate;
        }

        // The all-pass coefficient for the tangent of that angle.
        static float coefficient_from_tangent(float t) {
            // fmax(0.000001, t + 1) as a select: a NaN sum gives the floor, as fmax does.
            const float sum = t + 1.0f;
            return (1.0f - t) / (sum > 0.000001f ? sum : 0.000001f);
        }
    };

    // Cascades of up to kMaxLaneStages stages keep their states in registers, the channels side
    // by side in SSE lanes. A run's coefficients come first (the sines and the tangents in
    // batches); then each group of up to four channels takes the run, every lane doing the
    // scalar step's operations in its order.
    static constexpr std::int32_t kMaxLaneStages = 8;

    void walk_lanes(float* data, std::uint64_t frames, std::uint64_t stride, std::int32_t first,
                    std::int32_t end, std::uint64_t& frame_counter) {
        constexpr std::uint64_t kRun = 256;
        float coefficients[kRun];
        const Sweep sweep{sweep_,     sample_rate_, depth_ * 1.65f,
                          center_hz_, floor_hz_,    std::max(0.45f * sample_rate_, floor_hz_)};
        std::uint64_t n = frame_counter;
        for (std::uint64_t done = 0; done < frames; done += kRun) {
            const std::uint64_t count = frames - done < kRun ? frames - done : kRun;
            sweep.angle.fill(n, count, coefficients);
            dsp::library_sinf_many(coefficients, coefficients, count);
            for (std::uint64_t k = 0; k < count; ++k) {
                coefficients[k] = sweep.tangent_argument(coefficients[k]);
            }
            dsp::library_tanf_many(coefficients, coefficients, count);
            for (std::uint64_t k = 0; k < count; ++k) {
                coefficients[k] = Sweep::coefficient_from_tangent(coefficients[k]);
            }
            float* run = data + done * stride;
            dsp::for_lane_groups(first, end, [&]<int kLanes>(std::int32_t c) {
                switch (stages_) {
                    case 1: cascade_lanes<kLanes, 1>(run + c, count, stride, c, coefficients); break;
                    case 2: cascade_lanes<kLanes, 2>(run + c, count, stride, c, coefficients); break;
                    case 3: cascade_lanes<kLanes, 3>(run + c, count, stride, c, coefficients); break;
                    case 4: cascade_lanes<kLanes, 4>(run + c, count, stride, c, coefficients); break;
                    case 5: cascade_lanes<kLanes, 5>(run + c, count, stride, c, coefficients); break;
                    case 6: cascade_lanes<kLanes, 6>(run + c, count, stride, c, coefficients); break;
                    case 7: cascade_lanes<kLanes, 7>(run + c, count, stride, c, coefficients); break;
                    default: cascade_lanes<kLanes, 8>(run + c, count, stride, c, coefficients); break;
                }
            });
            n += count;
        }
        frame_counter = n;
    }

    // kStages states per lane, a compile-time count so that they stay in registers.
    template <int kLanes, std::size_t kStages>
    void cascade_lanes(float* frame, std::uint64_t frames, std::uint64_t stride, std::int32_t first,
                       const float* coefficients) {
        constexpr std::size_t stage_count = kStages;
        const dsp::Float4 dry_share = dsp::broadcast4(1.0f - mix_);
        const dsp::Float4 wet_share = dsp::broadcast4(mix_);
        const dsp::Float4 fb = dsp::broadcast4(feedback_);
        const auto state = [&](std::int32_t c, std::size_t j) -> AllpassState& {
            return stage_states_[static_cast<std::size_t>(c) * stage_count + j];
        };
        dsp::Float4 x1[kStages];
        dsp::Float4 y1[kStages];
        for (std::size_t j = 0; j < stage_count; ++j) {
            x1[j] = dsp::gather_lanes<kLanes>(first, [&](std::int32_t c) { return state(c, j).x1; });
            y1[j] = dsp::gather_lanes<kLanes>(first, [&](std::int32_t c) { return state(c, j).y1; });
        }
        float* feedback_state = feedback_states_.data();
        dsp::Float4 last = dsp::gather_lanes<kLanes>(
            first, [&](std::int32_t c) { return feedback_state[static_cast<std::size_t>(c)]; });
        for (std::uint64_t k = 0; k < frames; ++k, frame += stride) {
            const dsp::Float4 a = dsp::broadcast4(coefficients[k]);
            const dsp::Float4 minus_a = -a;
            const dsp::Float4 x = dsp::load_lanes<kLanes>(frame);
            dsp::Float4 u = last * fb + x;
            for (std::size_t j = 0; j < stage_count; ++j) {
                const dsp::Float4 y = (y1[j] * a) + ((minus_a * u) + x1[j]);
                x1[j] = u;
                y1[j] = y;
                u = y;
            }
            last = u;
            dsp::store_lanes<kLanes>(frame, x * dry_share + u * wet_share);
        }
        for (std::size_t j = 0; j < stage_count; ++j) {
            dsp::scatter_lanes<kLanes>(first, x1[j], [&](std::int32_t c, float v) { state(c, j).x1 = v; });
            dsp::scatter_lanes<kLanes>(first, y1[j], [&](std::int32_t c, float v) { state(c, j).y1 = v; });
        }
        dsp::scatter_lanes<kLanes>(
            first, last, [&](std::int32_t c, float v) { feedback_state[static_cast<std::size_t>(c)] = v; });
    }

    // kPair > 0 fixes the range at that many channels, whose stage cascades then run side by side
    // (each cascade is a chain of dependent steps, so two in one loop keep the unit busy).
    // A cascade of millions of stages takes long even for one sample, so the cascades look for a
    // stop request between runs of kStagesPerStopCheck stages, and between frames once that many
    // stage steps have been done since the last look (rarely for ordinary stage counts).
    template <int kPair>
    void walk(float* frame, std::uint64_t frames, std::uint64_t stride, std::int32_t first,
              std::int32_t count, std::uint64_t& frame_counter) {
        const auto stage_count = static_cast<std::size_t>(stages_);
        const float dry_share = 1.0f - mix_;
        const float wet_share = mix_;
        const float fb = feedback_;
        // Locals, so that the loop does not reload members after every store into the buffer.
        const Sweep sweep{sweep_,     sample_rate_, depth_ * 1.65f,
                          center_hz_, floor_hz_,    std::max(0.45f * sample_rate_, floor_hz_)};
        frame += first;
        float* feedback_state = feedback_states_.data() + first;
        AllpassState* states = stage_states_.data() + static_cast<std::size_t>(first) * stage_count;
        std::uint64_t n = frame_counter;
        const std::size_t steps_per_frame = stage_count * static_cast<std::size_t>(count);
        std::size_t steps_unchecked = 0;
        for (std::uint64_t k = 0; k < frames; ++k, frame += stride, ++n) {
            steps_unchecked += steps_per_frame;
            if (steps_unchecked >= kStagesPerStopCheck) {
                steps_unchecked = 0;
                if (stop_requested()) {
                    return;
                }
            }
            const float a = sweep.coefficient(n);
            if constexpr (kPair == 2) {
                AllpassState* s0 = states;
                AllpassState* s1 = states + stage_count;
                const float x0 = frame[0];
                const float x1 = frame[1];
                float u0 = feedback_state[0] * fb + x0;
                float u1 = feedback_state[1] * fb + x1;
                for (std::size_t run = 0; run < stage_count; run += kStagesPerStopCheck) {
                    const std::size_t run_end = std::min(stage_count, run + kStagesPerStopCheck);
                    for (std::size_t j = run; j < run_end; ++j) {
                        const float y0 = (s0[j].y1 * a) + ((-a * u0) + s0[j].x1);
                        const float y1 = (s1[j].y1 * a) + ((-a * u1) + s1[j].x1);
                        s0[j].x1 = u0;
                        s0[j].y1 = y0;
                        s1[j].x1 = u1;
                        s1[j].y1 = y1;
                        u0 = y0;
                        u1 = y1;
                    }
                    if (run_end != stage_count && stop_requested()) {
                        return;
                    }
                }
                feedback_state[0] = u0;
                feedback_state[1] = u1;
                frame[0] = x0 * dry_share + u0 * wet_share;
                frame[1] = x1 * dry_share + u1 * wet_share;
            } else {
                AllpassState* state = states;
                for (std::int32_t c = 0; c < count; ++c, state += stage_count) {
                    const float x = frame[c];
                    float u = feedback_state[c] * fb + x;
                    for (std::size_t run = 0; run < stage_count; run += kStagesPerStopCheck) {
                        const std::size_t run_end = std::min(stage_count, run + kStagesPerStopCheck);
                        for (std::size_t j = run; j < run_end; ++j) {
                            const float y = (state[j].y1 * a) + ((-a * u) + state[j].x1);
                            state[j].x1 = u;
                            state[j].y1 = y;
                            u = y;
                        }
                        if (run_end != stage_count && stop_requested()) {
                            return;
                        }
                    }
                    feedback_state[c] = u;
                    frame[c] = x * dry_share + u * wet_share;
                }
            }
        }
        frame_counter = n;
    }

    float sample_rate_;
    dsp::SweepAngle sweep_;                      // at least 0.01 Hz
    float depth_;                                // [0, 1]
    float center_hz_;                            // at least 80
    float floor_hz_;                             // the break frequency's floor, below sr / 2
    float feedback_;                             // [-1, 1]
    float mix_;                                  // [0, 1]
    std::int32_t stages_;                        // at least 1
    ZeroedArray<AllpassState> stage_states_;     // channel c's stages at [c * stages, (c + 1) * stages)
    std::vector<float> feedback_states_;         // per channel, the chain's last output
    std::vector<std::uint64_t> frame_counters_;  // per channel, all equal between steps
};

}  // namespace

std::unique_ptr<Effect> build_phaser(EffectSpec& spec, const EffectContext& context) {
    const float rate_hz = read_float_param(spec, "rate_hz", 0.35f);
    const float depth = read_float_param(spec, "depth", 0.75f);
    const float center_hz = read_float_param(spec, "center_hz", 900.0f);
    const float feedback = read_float_param(spec, "feedback", 0.2f);
    const float mix = read_float_param(spec, "mix", 0.5f);
    const std::int32_t stages = read_int_param(spec, "stages", 4);
    if (!spec.builds()) {
        return nullptr;
    }
    return std::make_unique<PhaserEffect>(rate_hz, depth, center_hz, feedback, mix, stages, context);
}

}  // namespace kemra
