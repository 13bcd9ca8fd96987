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
std::uint64_t modulated_line_length(float delay_ms, float depth_ms, float sample_rate) {
    const float span_ms = (base_delay_ms(delay_ms) + std::fabs(sweep_depth_ms(depth_ms))) + 10.0f;
    return dsp::line_length(ceilf(span_ms * sample_rate / 1000.0f), 4, 8);
}

struct ModulatedDelaySettings {
    float delay_ms;
    float depth_ms;
    float rate_hz;
    float mix;
    float feedback;
};

// Linear interpolation in `ring` (of `length` samples) at `delay` samples behind `write_index`,
// for a delay below length - 2 in a line of at most 2^24 samples: the same value as
// DelayLines::read_fractional, without its library floor and 64-bit division. Then every integer
// involved is a float, and p = write_index - delay, rounded, lies in [2 - length, write_index - 1]
// (rounding cannot cross a float), so its floor is at least -length and one wrap suffices. The
// floor is exact in integers: truncation, then one down where that went up.
inline float read_tap_near(const float* ring, std::int32_t length, std::uint64_t write_index, float delay) {
    const float p = static_cast<float>(static_cast<std::int32_t>(write_index)) - delay;
    const auto truncated = static_cast<std::int32_t>(p);
    const std::int32_t whole = truncated - (static_cast<float>(truncated) > p ? 1 : 0);
    const float frac = p - static_cast<float>(whole);
    const std::int32_t i0 = whole < 0 ? whole + length : whole;
    const std::int32_t i1 = i0 + 1 == length ? 0 : i0 + 1;
    return (1.0f - frac) * ring[i0] + frac * ring[i1];
}

// A delay line per channel read at a delay that one sine sweeps between the base delay and the
// base plus the depth, with the wet signal fed back into the line. Channel c's oscillator leads
// by c quarter cycles. The channels share the write index and the frame counter but never meet,
// so ranges of channels run apart: each channel holds its own copy of both, and a range advances
// the copies of all its channels together.
class ModulatedDelayEffect final : public Effect {
public:
    ModulatedDelayEffect(const ModulatedDelaySettings& settings, bool vibrato, const EffectContext& context)
        : Effect(KernelKind::channel_group),
          sweep_(oscillator_rate(settings.rate_hz), context.sample_rate),
          base_delay_samples_(base_delay_samples(settings.delay_ms, context.sample_rate)),
          depth_samples_(context.sample_rate * sweep_depth_ms(settings.depth_ms) / 1000.0f),
          mix_(clamp_unit(settings.mix)),
          feedback_(clamp_signed_unit(settings.feedback)),
          vibrato_(vibrato),
          lines_(context.channels,
                 modulated_line_length(settings.delay_ms, settings.depth_ms, context.sample_rate)),
          phase_offsets_(static_cast<std::size_t>(context.channels > 0 ? context.channels : 0)),
          write_indices_(phase_offsets_.size(), 0),
          frame_counters_(phase_offsets_.size(), 0) {
        for (std::size_t c = 0; c < phase_offsets_.size(); ++c) {
            phase_offsets_[c] = static_cast<float>(c) * dsp::kHalfPi;
        }
    }

    void process_channel_group(float* data, std::uint64_t frames, std::uint64_t stride, std::int32_t first,
                               std::int32_t end) override {
        const auto lead = static_cast<std::size_t>(first);
        std::uint64_t w = write_indices_[lead];
        std::uint64_t n = frame_counters_[lead];
        if (vibrato_) {
            walk<true>(data, frames, stride, first, end, w, n);
        } else {
            walk<false>(data, frames, stride, first, end, w, n);
        }
        for (auto c = lead; c < static_cast<std::size_t>(end); ++c) {
            write_indices_[c] = w;
            frame_counters_[c] = n;
        }
    }

private:
    // Each channel's frame is independent of the others' once the angle is known. So a run of
    // frames is taken in passes: the angles, then per channel its delays (the library sine, which
    // clobbers every vector register, in a loop that carries nothing else), then per channel the
    // taps, the output and the line, a loop free of calls that keeps its values in registers.
    template <bool kVibrato>
    void walk(float* data, std::uint64_t frames, std::uint64_t stride, std::int32_t first, std::int32_t end,
              std::uint64_t& write_index, std::uint64_t& frame_counter) {
        constexpr std::uint64_t kRun = 256;
        float angles[kRun];
        float delays[kRun];
        const dsp::SweepAngle sweep = sweep_;
        const float depth = depth_samples_;
        const float base = base_delay_samples_;
        const float dry_share = 1.0f - mix_;
        const float wet_share = mix_;
        const float fb = feedback_;
        const std::uint64_t last = lines_.length() - 1;
        // Runs whose delays all stay below length - 2 take the short read; others (only an
        // extreme depth gives them) the general one.
        const bool short_line = lines_.length() <= (std::uint64_t{1} << 24);
        const auto length = static_cast<std::int32_t>(short_line ? lines_.length() : 0);
        const float near_limit = short_line ? static_cast<float>(length - 2) : 0.0f;
        std::uint64_t w = write_index;
        std::uint64_t n = frame_counter;
        for (std::uint64_t done = 0; done < frames; done += kRun) {
            const std::uint64_t count = frames - done < kRun ? frames - done : kRun;
            for (std::uint64_t k = 0; k < count; ++k) {
                angles[k] = sweep.at(n + k);
            }
            for (std::int32_t c = first; c < end; ++c) {
                const float offset = phase_offsets_[static_cast<std::size_t>(c)];
                bool near = true;
                for (std::uint64_t k = 0; k < count; ++k) {
                    const float position = sinf(offset + angles[k]);
                    float d = (position + 1.0f) * 0.5f * depth + base;
                    // Also catches the NaN of a sine whose angle overflowed.
                    d = d > 1.0f ? d : 1.0f;
                    delays[k] = d;
                    near = near && d < near_limit;
                }
                float* ring = lines_.line(c);
                float* sample = data + done * stride + static_cast<std::uint64_t>(c);
                std::uint64_t j = w;
                if (near) {
                    for (std::uint64_t k = 0; k < count; ++k, sample += stride) {
                        const float dry = *sample;
                        const float wet = read_tap_near(ring, length, j, delays[k]);
                        *sample = kVibrato ? wet : dry * dry_share + wet_share * wet;
                        ring[j] = wet * fb + dry;
                        j = j == last ? 0 : j + 1;
                    }
                } else {
                    for (std::uint64_t k = 0; k < count; ++k, sample += stride) {
                        const float dry = *sample;
                        const float wet = lines_.read_fractional(c, j, delays[k]);
                        *sample = kVibrato ? wet : dry * dry_share + wet_share * wet;
                        ring[j] = wet * fb + dry;
                        j = j == last ? 0 : j + 1;
                    }
                }
            }
            // Every channel advanced the shared index by the same count.
            for (std::uint64_t k = 0; k < count; ++k) {
                w = w == last ? 0 : w + 1;
            }
            n += count;
        }
        write_index = w;
        frame_counter = n;
    }

    dsp::SweepAngle sweep_;     // at least 0.01 Hz
    float base_delay_samples_;  // at least 1
    float depth_samples_;       // signed: a negative depth sweeps below the base
    float mix_;                 // [0, 1]
    float feedback_;            // [-1, 1]
    bool vibrato_;              // output the wet signal alone
    dsp::DelayLines lines_;
    std::vector<float> phase_offsets_;           // per channel, c * pi / 2
    std::vector<std::uint64_t> write_indices_;   // per channel, all equal between steps
    std::vector<std::uint64_t> frame_counters_;  // per channel, all equal between steps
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
