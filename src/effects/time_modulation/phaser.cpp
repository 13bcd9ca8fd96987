#include "effects/time_modulation/phaser.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "dsp/constants.hpp"
#include "dsp/phase.hpp"
#include "effects/time_modulation/common.hpp"
#include "engine/allocation.hpp"
#include "engine/interruption.hpp"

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

ZeroedArray<AllpassState> make_stage_states(std::int32_t stages, std::int32_t channels) {
    // Both factors are below 2^31, so the count cannot wrap.
    const std::uint64_t count = static_cast<std::uint64_t>(stages) * static_cast<std::uint64_t>(channels);
    require_allocatable(count, sizeof(AllpassState), {"stages", static_cast<double>(stages), "all-pass stages"});
    return ZeroedArray<AllpassState>(count);
}

// A chain of identical first-order all-pass stages whose break frequency one sine sweeps for all
// channels at once, with the chain's previous output fed back into its input and a dry/wet mix.
class PhaserEffect final : public Effect {
public:
    PhaserEffect(float rate_hz, float depth, float center_hz, float feedback, float mix, std::int32_t stages,
                 const EffectContext& context)
        : Effect(KernelKind::frame),
          sample_rate_(context.sample_rate),
          sweep_(oscillator_rate(rate_hz), context.sample_rate),
          depth_(clamp_unit(depth)),
          center_hz_(center_hz > 80.0f ? center_hz : 80.0f),
          feedback_(clamp_signed_unit(feedback)),
          mix_(clamp_unit(mix)),
          stages_(std::max(stages, 1)),
          stage_states_(make_stage_states(stages_, context.channels)),
          feedback_states_(static_cast<std::size_t>(context.channels), 0.0f) {}

    void process_frames(float* frame, std::uint64_t frames, std::int32_t channels) override {
        const auto count = static_cast<std::size_t>(channels);
        const auto stage_count = static_cast<std::size_t>(stages_);
        const float sample_rate = sample_rate_;
        const float dry_share = 1.0f - mix_;
        const float wet_share = mix_;
        const float fb = feedback_;
        const float f_max = std::max(0.45f * sample_rate, 80.0f);
        const float sweep_width = depth_ * 1.65f;
        // Locals, so that the loop does not reload members after every store into the buffer.
        const dsp::SweepAngle sweep = sweep_;
        std::uint64_t n = frame_counter_;
        for (std::uint64_t k = 0; k < frames; ++k, frame += count, ++n) {
            const float position = sinf(sweep.at(n));
            const float f = (((position + 1.0f) * 0.5f) * sweep_width + 0.35f) * center_hz_;
            // A NaN (from a sine whose angle overflowed) is held at the floor.
            const float fc = f > 80.0f ? (f < f_max ? f : f_max) : 80.0f;
            const float t = tanf(fc * dsp::kPi / sample_rate);
            const float a = (1.0f - t) / std::fmax(0.000001f, t + 1.0f);
            AllpassState* state = stage_states_.data();
            for (std::size_t c = 0; c < count; ++c, state += stage_count) {
                const float x = frame[c];
                float u = feedback_states_[c] * fb + x;
                // A cascade of millions of stages takes long even for one sample: look for a
                // stop request between runs of stages (never for ordinary stage counts).
                for (std::size_t first = 0; first < stage_count; first += kStagesPerStopCheck) {
                    const std::size_t end = std::min(stage_count, first + kStagesPerStopCheck);
                    for (std::size_t j = first; j < end; ++j) {
                        const float y = (state[j].y1 * a) + ((-a * u) + state[j].x1);
                        state[j].x1 = u;
                        state[j].y1 = y;
                        u = y;
                    }
                    if (end != stage_count && stop_requested()) {
                        return;
                    }
                }
                feedback_states_[c] = u;
                frame[c] = x * dry_share + u * wet_share;
            }
        }
        frame_counter_ = n;
    }

private:
    float sample_rate_;
    dsp::SweepAngle sweep_;                   // at least 0.01 Hz
    float depth_;                             // [0, 1]
    float center_hz_;                         // at least 80
    float feedback_;                          // [-1, 1]
    float mix_;                               // [0, 1]
    std::int32_t stages_;                     // at least 1
    ZeroedArray<AllpassState> stage_states_;  // channel c's stages at [c * stages, (c + 1) * stages)
    std::vector<float> feedback_states_;      // per channel, the chain's last output
    std::uint64_t frame_counter_ = 0;
};

}  // namespace

std::unique_ptr<Effect> build_phaser(EffectSpec& spec, const EffectContext& context) {
    const float rate_hz = read_float_param(spec, "rate_hz", 0.35f);
    const float depth = read_float_param(spec, "depth", 0.75f);
    const float center_hz = read_float_param(spec, "center_hz", 900.0f);
    const float feedback = read_float_param(spec, "feedback", 0.2f);
    const float mix = read_float_param(spec, "mix", 0.5f);
    const std::int32_t stages = read_int_param(spec, "stages", 4);
    return std::make_unique<PhaserEffect>(rate_hz, depth, center_hz, feedback, mix, stages, context);
}

}  // namespace kemra
