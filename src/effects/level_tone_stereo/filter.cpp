// SPDX-License-Identifier: BSD-3-Clause
#include "effects/level_tone_stereo/filter.hpp"

#include <algorithm>
#include <vector>

#include "dsp/biquad.hpp"
#include "dsp/biquad_lanes.hpp"
#include "dsp/constants.hpp"
#include "effects/lane_group_effect.hpp"
#include "engine/interruption.hpp"
#include "memory/allocation.hpp"

namespace kemra {
namespace {

// Runs N consecutive sections of the cascade over `count` frames, for kLanes channels side by
// side (lane l is the channel whose sections start at states[l * stages]), with the coefficients
// and the states held in registers for the whole block. Within a frame the sections run in
// cascade order, so section i + 1 of one frame can overlap section i of the next in the pipeline.
// A single channel takes the scalar path, the others one SSE lane each: every lane performs the
// scalar step's operations in the same order.
template <int kLanes, std::size_t N>
void run_sections(const dsp::BiquadCoefficients& coefficients, dsp::BiquadState* states, std::uint64_t stages,
                  float* p, std::uint64_t stride, std::uint64_t count) {
    if constexpr (kLanes == 1) {
        const dsp::BiquadCoefficients k = coefficients;
        dsp::BiquadState s[N];
        for (std::size_t i = 0; i < N; ++i) {
            s[i] = states[i];
        }
        for (std::uint64_t n = 0; n < count; ++n, p += stride) {
            float x = *p;
            for (std::size_t i = 0; i < N; ++i) {
                x = dsp::biquad_step(k, s[i], x);
            }
            *p = x;
        }
        for (std::size_t i = 0; i < N; ++i) {
            states[i] = s[i];
        }
    } else {
        const dsp::BiquadLanes k(coefficients);
        dsp::BiquadStateLanes s[N];
        for (std::size_t i = 0; i < N; ++i) {
            s[i] = dsp::BiquadStateLanes::gather<kLanes>(states + i, stages);
        }
        for (std::uint64_t n = 0; n < count; ++n, p += stride) {
            dsp::Float4 x = dsp::load_lanes<kLanes>(p);
            for (std::size_t i = 0; i < N; ++i) {
                x = k.step(s[i], x);
            }
            dsp::store_lanes<kLanes>(p, x);
        }
        for (std::size_t i = 0; i < N; ++i) {
            s[i].template scatter<kLanes>(states + i, stages);
        }
    }
}

// Sections are applied in chunks of up to four, each chunk over the whole block before the
// next. Every section sees exactly the sequence of values it would see if all sections ran
// frame by frame, and the arithmetic of each step is unchanged, so the output is bit-identical
// to the frame-major cascade.
constexpr std::int32_t kSectionsPerPass = 4;

// A cascade of millions of sections takes seconds even over a few frames, so it looks for a
// request to stop after about this many section steps (microseconds of work) within a block;
// the walk then abandons the call. A block of fewer steps is short, and the walk looks between
// chunks of a few blocks.
constexpr std::uint64_t kStepsPerStopCheck = std::uint64_t{1} << 12;

// The cascades of kLanes adjacent channels, the first of which has its samples at `p` and its
// sections at `states`.
template <int kLanes>
void run_cascade(const dsp::BiquadCoefficients& coefficients, dsp::BiquadState* states, std::int32_t stages,
                 float* p, std::uint64_t stride, std::uint64_t count) {
    const auto stride_of_states = static_cast<std::uint64_t>(stages);
    const std::uint64_t steps_per_pass = std::max<std::uint64_t>(1, kSectionsPerPass * count);
    const std::uint64_t passes_per_check = std::max<std::uint64_t>(1, kStepsPerStopCheck / steps_per_pass);
    std::uint64_t passes = 0;
    for (std::int32_t first = 0; first < stages; first += kSectionsPerPass) {
        if (++passes == passes_per_check) {
            passes = 0;
            if (stop_requested()) {
                return;
            }
        }
        dsp::BiquadState* chunk = states + first;
        switch (std::min(stages - first, kSectionsPerPass)) {
            case 1: run_sections<kLanes, 1>(coefficients, chunk, stride_of_states, p, stride, count); break;
            case 2: run_sections<kLanes, 2>(coefficients, chunk, stride_of_states, p, stride, count); break;
            case 3: run_sections<kLanes, 3>(coefficients, chunk, stride_of_states, p, stride, count); break;
            default: run_sections<kLanes, 4>(coefficients, chunk, stride_of_states, p, stride, count); break;
        }
    }
}

// A biquad of one of the seven kinds, cascaded as `stages` identical sections, with its own
// state per channel. The cascade's response is the section's response to the power `stages`.
class FilterEffect final : public LaneGroupEffect<FilterEffect> {
public:
    FilterEffect(dsp::FilterType type, float frequency_hz, float q, float gain_db, float slope,
                 std::int32_t stages, const EffectContext& context)
        : coefficients_(dsp::design_biquad(type, frequency_hz, q, gain_db, slope, context.sample_rate,
                                           context.frequency_ceiling)),
          stages_(std::max<std::int32_t>(stages, 1)) {
        // Both factors are below 2^31, so the product cannot overflow 64 bits.
        const std::uint64_t count = static_cast<std::uint64_t>(stages_) *
                                    static_cast<std::uint64_t>(std::max<std::int32_t>(context.channels, 0));
        require_allocatable(count, sizeof(dsp::BiquadState),
                            {"stages", static_cast<double>(stages), "filter sections"});
        states_ = ZeroedArray<dsp::BiquadState>(count);
    }

    void reset() override { states_.zero(); }

private:
    friend LaneGroupEffect<FilterEffect>;

    // Interleaved channels are adjacent in memory, so lanes load them together.
    template <int kLanes>
    void run(float* samples, std::uint64_t frames, std::uint64_t stride, std::int32_t first) {
        dsp::BiquadState* states =
            states_.data() + static_cast<std::uint64_t>(first) * static_cast<std::uint64_t>(stages_);
        run_cascade<kLanes>(coefficients_, states, stages_, samples, stride, frames);
    }

    dsp::BiquadCoefficients coefficients_;  // shared by every channel and stage
    std::int32_t stages_;                   // at least 1
    // Channel c's sections are entries [c * stages, (c + 1) * stages), in cascade order.
    ZeroedArray<dsp::BiquadState> states_;
};

struct FilterDefaults {
    float frequency_hz;
    float q;
};

std::unique_ptr<Effect> build_filter(dsp::FilterType type, FilterDefaults defaults, EffectSpec& spec,
                                     const EffectContext& context) {
    const float frequency_hz = read_float_param(spec, "frequency_hz", defaults.frequency_hz);
    const float q = read_float_param(spec, "q", defaults.q);
    const float gain_db = read_float_param(spec, "gain_db", 0.0f);
    const float slope = read_float_param(spec, "slope", 1.0f);
    const std::int32_t stages = read_int_param(spec, "stages", 1);
    return std::make_unique<FilterEffect>(type, frequency_hz, q, gain_db, slope, stages, context);
}

}  // namespace

std::unique_ptr<Effect> build_lowpass(EffectSpec& spec, const EffectContext& context) {
    return build_filter(dsp::FilterType::lowpass, {8000.0f, dsp::kButterworthQ}, spec, context);
}

std::unique_ptr<Effect> build_highpass(EffectSpec& spec, const EffectContext& context) {
    return build_filter(dsp::FilterType::highpass, {120.0f, dsp::kButterworthQ}, spec, context);
}

std::unique_ptr<Effect> build_bandpass(EffectSpec& spec, const EffectContext& context) {
    return build_filter(dsp::FilterType::bandpass, {1200.0f, dsp::kButterworthQ}, spec, context);
}

std::unique_ptr<Effect> build_notch(EffectSpec& spec, const EffectContext& context) {
    return build_filter(dsp::FilterType::notch, {1200.0f, dsp::kButterworthQ}, spec, context);
}

std::unique_ptr<Effect> build_peak_eq(EffectSpec& spec, const EffectContext& context) {
    return build_filter(dsp::FilterType::peak_eq, {1000.0f, 1.0f}, spec, context);
}

std::unique_ptr<Effect> build_low_shelf(EffectSpec& spec, const EffectContext& context) {
    return build_filter(dsp::FilterType::low_shelf, {120.0f, dsp::kButterworthQ}, spec, context);
}

std::unique_ptr<Effect> build_high_shelf(EffectSpec& spec, const EffectContext& context) {
    return build_filter(dsp::FilterType::high_shelf, {8000.0f, dsp::kButterworthQ}, spec, context);
}

}  // namespace kemra
