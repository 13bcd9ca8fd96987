// SPDX-License-Identifier: BSD-3-Clause
#include "effects/time_modulation/modulated_delay.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dsp/constants.hpp"
#include "dsp/delay_lines.hpp"
#include "dsp/lanes.hpp"
#include "dsp/library_math.hpp"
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
std::uint64_t modulated_line_length(float delay_ms, float depth_ms, float sample_rate,
                                    const StateRequest& request) {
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

#if defined(__SSE2__)
// Four consecutive frames of one channel through the line, as read_tap_near and the scalar loop
// below take them one by one, with the index arithmetic and the mixing done lane-wise (the same
// roundings: integer truncation and conversion, and single products and sums). `delays` must all
// exceed 4 samples, so that no frame reads a slot that an earlier frame of the four writes.
// Returns the write index after the four frames.
template <bool kVibrato>
inline std::uint64_t four_frames(float* ring, std::int32_t length, std::uint64_t write_index,
                                 const float* delays, float* sample, std::uint64_t stride, __m128 dry_share,
                                 __m128 wet_share, __m128 feedback) {
    const __m128i lengths = _mm_set1_epi32(length);
    const auto first = static_cast<std::int32_t>(write_index);
    __m128i j = _mm_add_epi32(_mm_set1_epi32(first), _mm_setr_epi32(0, 1, 2, 3));
    j = _mm_sub_epi32(j, _mm_and_si128(_mm_cmpgt_epi32(j, _mm_set1_epi32(length - 1)), lengths));
    const __m128 p = _mm_sub_ps(_mm_cvtepi32_ps(j), _mm_loadu_ps(delays));
    const __m128i truncated = _mm_cvttps_epi32(p);
    // Adding the all-ones mask subtracts 1 where the truncation went up.
    const __m128i whole =
        _mm_add_epi32(truncated, _mm_castps_si128(_mm_cmpgt_ps(_mm_cvtepi32_ps(truncated), p)));
    const __m128 frac = _mm_sub_ps(p, _mm_cvtepi32_ps(whole));
    const __m128i i0 = _mm_add_epi32(whole, _mm_and_si128(_mm_srai_epi32(whole, 31), lengths));
    const __m128i next = _mm_add_epi32(i0, _mm_set1_epi32(1));
    const __m128i i1 = _mm_andnot_si128(_mm_cmpeq_epi32(next, lengths), next);
    alignas(16) std::int32_t at0[4];
    alignas(16) std::int32_t at1[4];
    alignas(16) std::int32_t writes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(at0), i0);
    _mm_store_si128(reinterpret_cast<__m128i*>(at1), i1);
    _mm_store_si128(reinterpret_cast<__m128i*>(writes), j);
    const __m128 r0 = _mm_setr_ps(ring[at0[0]], ring[at0[1]], ring[at0[2]], ring[at0[3]]);
    const __m128 r1 = _mm_setr_ps(ring[at1[0]], ring[at1[1]], ring[at1[2]], ring[at1[3]]);
    const __m128 wet = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(_mm_set1_ps(1.0f), frac), r0), _mm_mul_ps(frac, r1));
    const __m128 dry = _mm_setr_ps(sample[0], sample[stride], sample[2 * stride], sample[3 * stride]);
    const __m128 out = kVibrato ? wet : _mm_add_ps(_mm_mul_ps(dry, dry_share), _mm_mul_ps(wet_share, wet));
    const __m128 fed = _mm_add_ps(_mm_mul_ps(wet, feedback), dry);
    alignas(16) float outs[4];
    _mm_store_ps(outs, out);
    for (int m = 0; m < 4; ++m) {
        sample[static_cast<std::uint64_t>(m) * stride] = outs[m];
    }
    // The four slots written are consecutive unless the ring wraps among them.
    if (write_index + 4 <= static_cast<std::uint64_t>(length)) {
        _mm_storeu_ps(ring + write_index, fed);
    } else {
        alignas(16) float feds[4];
        _mm_store_ps(feds, fed);
        for (int m = 0; m < 4; ++m) {
            ring[writes[m]] = feds[m];
        }
    }
    std::uint64_t after = write_index + 4;
    return after >= static_cast<std::uint64_t>(length) ? after - static_cast<std::uint64_t>(length) : after;
}
#endif

// Whether all delays of a run stay below the short read's limit, and all exceed 4 samples.
struct Bounds {
    bool near;
    bool apart;
};

// Sines of the sweep to delays in samples, in place, four at a time: each lane takes the
// scalar formula's operations in its order. The delay is held at one sample or more, which
// also catches the NaN of a sine whose angle overflowed.
Bounds sweep_delays(float* values, std::uint64_t count, float depth, float base, float near_limit) {
    const dsp::Float4 ones = dsp::broadcast4(1.0f);
    const dsp::Float4 halves = dsp::broadcast4(0.5f);
    const dsp::Float4 depths = dsp::broadcast4(depth);
    const dsp::Float4 bases = dsp::broadcast4(base);
    const dsp::Float4 limits = dsp::broadcast4(near_limit);
    const dsp::Float4 fours = dsp::broadcast4(4.0f);
    dsp::Int4 near = dsp::Int4{} - 1;
    dsp::Int4 apart = near;
    std::uint64_t k = 0;
    for (; k + 4 <= count; k += 4) {
        dsp::Float4 d = (dsp::load_lanes<4>(values + k) + ones) * halves * depths + bases;
        d = d > ones ? d : ones;
        dsp::store_lanes<4>(values + k, d);
        near &= d < limits;
        apart &= d > fours;
    }
    Bounds bounds{near[0] != 0 && near[1] != 0 && near[2] != 0 && near[3] != 0,
                  apart[0] != 0 && apart[1] != 0 && apart[2] != 0 && apart[3] != 0};
    for (; k < count; ++k) {
        float d = (values[k] + 1.0f) * 0.5f * depth + base;
        d = d > 1.0f ? d : 1.0f;
        values[k] = d;
        bounds.near = bounds.near && d < near_limit;
        bounds.apart = bounds.apart && d > 4.0f;
    }
    return bounds;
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
                 modulated_line_length(settings.delay_ms, settings.depth_ms, context.sample_rate,
                                       lines_request(settings.delay_ms, settings.depth_ms)),
                 lines_request(settings.delay_ms, settings.depth_ms)),
          phase_offsets_(static_cast<std::size_t>(context.channels > 0 ? context.channels : 0)),
          write_indices_(phase_offsets_.size(), 0),
          frame_counters_(phase_offsets_.size(), 0) {
        for (std::size_t c = 0; c < phase_offsets_.size(); ++c) {
            phase_offsets_[c] = static_cast<float>(c) * dsp::kHalfPi;
        }
    }

    void reset() override {
        lines_.clear();
        std::ranges::fill(write_indices_, std::uint64_t{0});
        std::ranges::fill(frame_counters_, std::uint64_t{0});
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
    // frames is taken in passes: the angles, then per channel its delays (the library's sines in a
    // batch), then per channel the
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
        const bool short_line = lines_.length() <= dsp::kNearTapLimit;
        const auto length = static_cast<std::int32_t>(short_line ? lines_.length() : 0);
        const float near_limit = short_line ? static_cast<float>(length - 2) : 0.0f;
        std::uint64_t w = write_index;
        std::uint64_t n = frame_counter;
        for (std::uint64_t done = 0; done < frames; done += kRun) {
            const std::uint64_t count = frames - done < kRun ? frames - done : kRun;
            sweep.fill(n, count, angles);
            for (std::int32_t c = first; c < end; ++c) {
                const float offset = phase_offsets_[static_cast<std::size_t>(c)];
                // The sines alone first, as a batch (four at a time where the library's sine
                // can be reproduced lane-wise).
                for (std::uint64_t k = 0; k < count; ++k) {
                    delays[k] = offset + angles[k];
                }
                dsp::library_sinf_many(delays, delays, count);
                const Bounds bounds = sweep_delays(delays, count, depth, base, near_limit);
                const bool near = bounds.near;
                const bool apart = bounds.apart;
                float* ring = lines_.line(c);
                float* sample = data + done * stride + static_cast<std::uint64_t>(c);
                std::uint64_t j = w;
                if (near) {
                    std::uint64_t k = 0;
#if defined(__SSE2__)
                    if (apart) {
                        const __m128 dry_shares = _mm_set1_ps(dry_share);
                        const __m128 wet_shares = _mm_set1_ps(wet_share);
                        const __m128 feedbacks = _mm_set1_ps(fb);
                        for (; k + 4 <= count; k += 4, sample += 4 * stride) {
                            j = four_frames<kVibrato>(ring, length, j, delays + k, sample, stride, dry_shares,
                                                      wet_shares, feedbacks);
                        }
                    }
#endif
                    (void)apart;
                    for (; k < count; ++k, sample += stride) {
                        const float dry = *sample;
                        const float wet = dsp::read_tap_near(ring, length, j, delays[k]);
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
            // Every channel advanced the shared index by the same count (a run may be longer
            // than the line, which is at least 8 samples).
            w += count;
            while (w > last) {
                w -= last + 1;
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
    if (!spec.builds()) {
        return nullptr;
    }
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
