#include "effects/time_modulation/modulated_delay.hpp"

#include <cmath>
#include <vector>

#include "dsp/constants.hpp"
#include "dsp/delay_lines.hpp"
#include "dsp/phase.hpp"
#include "effects/time_modulation/common.hpp"

namespace kemra {

using time_modulation::clamp_signed_unit;
using time_modulation::clamp_unit;
using time_modulation::oscillator_rate;

namespace {

// NaN and -inf give 0.001 ms, which the one-sample floor below then covers.
float base_delay_ms(float delay_ms) {
    return std::fmax(0.001f, delay_ms);
}

// A NaN depth turns the sweep off.
float sweep_depth_ms(float depth_ms) {
    return depth_ms == depth_ms ? depth_ms : 0.0f;
}

float base_delay_samples(float delay_ms, float sample_rate) {
    const float samples = base_delay_ms(delay_ms) * sample_rate / 1000.0f;
    return samples > 1.0f ? samples : 1.0f;
}

// The longest delay plus 10 ms and 4 samples of headroom. An infinite delay or depth gives an
// infinite length, which line_length refuses. Every index into the lines is reduced modulo the
// length, so a depth that rounding pushes past the headroom still reads inside the line.
std::uint64_t modulated_line_length(float delay_ms, float depth_ms, float sample_rate, const StateRequest& request) {
    const float span_ms = (base_delay_ms(delay_ms) + std::fabs(sweep_depth_ms(depth_ms))) + 10.0f;
    return dsp::line_length(ceilf(span_ms * sample_rate / 1000.0f), 4, 8, request);
}

// The key that asked for the longer line names a refusal.
StateRequest lines_request(float delay_ms, float depth_ms) {
    if (std::fabs(sweep_depth_ms(depth_ms)) > base_delay_ms(delay_ms)) {
        return {"depth_ms", static_cast<double>(depth_ms), "delay lines"};
    }
    return {"delay_ms", static_cast<double>(delay_ms), "delay lines"};
}

struct ModulatedDelaySettings {
    float delay_ms;
    float depth_ms;
    float rate_hz;
    float mix;
    float feedback;
};

// A delay line per channel read at a delay that one sine sweeps between the base delay and the
// base plus the depth, with the wet signal fed back into the line. Channel c's oscillator leads
// by c quarter cycles. All channels share one write index and frame counter.
class ModulatedDelayEffect final : public Effect {
public:
    ModulatedDelayEffect(const ModulatedDelaySettings& settings, bool vibrato, const EffectContext& context)
        : Effect(KernelKind::frame),
          sweep_(oscillator_rate(settings.rate_hz), context.sample_rate),
          base_delay_samples_(base_delay_samples(settings.delay_ms, context.sample_rate)),
          depth_samples_(context.sample_rate * sweep_depth_ms(settings.depth_ms) / 1000.0f),
          mix_(clamp_unit(settings.mix)),
          feedback_(clamp_signed_unit(settings.feedback)),
          vibrato_(vibrato),
          lines_(context.channels,
                 modulated_line_length(settings.delay_ms, settings.depth_ms, context.sample_rate,
                                       lines_request(settings.delay_ms, settings.depth_ms)),
                 lines_request(settings.delay_ms, settings.depth_ms)),
          phase_offsets_(static_cast<std::size_t>(context.channels > 0 ? context.channels : 0)),
          dry_(phase_offsets_.size(), 0.0f),
          wet_(phase_offsets_.size(), 0.0f) {
        for (std::size_t c = 0; c < phase_offsets_.size(); ++c) {
            phase_offsets_[c] = static_cast<float>(c) * dsp::kHalfPi;
        }
    }

    void process_frames(float* frame, std::uint64_t frames, std::int32_t channels) override {
        const auto count = static_cast<std::size_t>(channels);
        const float dry_share = 1.0f - mix_;
        const float wet_share = mix_;
        const float fb = feedback_;
        const float depth = depth_samples_;
        const float base = base_delay_samples_;
        float* dry = dry_.data();
        float* wet = wet_.data();
        const float* offsets = phase_offsets_.data();
        const bool vibrato = vibrato_;
        std::uint64_t w = write_index_;
        // Locals, so that the loop does not reload members after every store into the buffer.
        const dsp::SweepAngle sweep = sweep_;
        std::uint64_t n = frame_counter_;
        for (std::uint64_t k = 0; k < frames; ++k, frame += count, ++n) {
            const float angle = sweep.at(n);
            for (std::size_t c = 0; c < count; ++c) {
                dry[c] = frame[c];
                const float position = sinf(offsets[c] + angle);
                float d = (position + 1.0f) * 0.5f * depth + base;
                // Also catches the NaN of a sine whose angle overflowed.
                if (!(d > 1.0f)) {
                    d = 1.0f;
                }
                wet[c] = lines_.read_fractional(static_cast<std::int32_t>(c), w, d);
            }
            for (std::size_t c = 0; c < count; ++c) {
                frame[c] = vibrato ? wet[c] : dry[c] * dry_share + wet_share * wet[c];
                lines_.line(static_cast<std::int32_t>(c))[w] = wet[c] * fb + dry[c];
            }
            w = lines_.next(w);
        }
        write_index_ = w;
        frame_counter_ = n;
    }

private:
    dsp::SweepAngle sweep_;     // at least 0.01 Hz
    float base_delay_samples_;  // at least 1
    float depth_samples_;       // signed: a negative depth sweeps below the base
    float mix_;                 // [0, 1]
    float feedback_;            // [-1, 1]
    bool vibrato_;              // output the wet signal alone
    dsp::DelayLines lines_;
    std::vector<float> phase_offsets_;  // per channel, c * pi / 2
    std::vector<float> dry_;            // this frame's input per channel
    std::vector<float> wet_;            // this frame's tap per channel
    std::uint64_t write_index_ = 0;
    std::uint64_t frame_counter_ = 0;
};

std::unique_ptr<Effect> build_modulated_delay(EffectSpec& spec, const EffectContext& context,
                                              const ModulatedDelaySettings& defaults, bool vibrato) {
    ModulatedDelaySettings settings{};
    settings.delay_ms = read_float_param(spec, "delay_ms", defaults.delay_ms);
    settings.depth_ms = read_float_param(spec, "depth_ms", defaults.depth_ms);
    settings.rate_hz = read_float_param(spec, "rate_hz", defaults.rate_hz);
    settings.mix = read_float_param(spec, "mix", defaults.mix);
    settings.feedback = read_float_param(spec, "feedback", defaults.feedback);
    return std::make_unique<ModulatedDelayEffect>(settings, vibrato, context);
}

}  // namespace

std::unique_ptr<Effect> build_chorus(EffectSpec& spec, const EffectContext& context) {
    return build_modulated_delay(spec, context, {18.0f, 7.5f, 0.9f, 0.35f, 0.12f}, false);
}

std::unique_ptr<Effect> build_flanger(EffectSpec& spec, const EffectContext& context) {
    return build_modulated_delay(spec, context, {2.5f, 1.8f, 0.25f, 0.45f, 0.35f}, false);
}

std::unique_ptr<Effect> build_vibrato(EffectSpec& spec, const EffectContext& context) {
    return build_modulated_delay(spec, context, {5.5f, 3.5f, 5.0f, 1.0f, 0.0f}, true);
}

}  // namespace kemra
