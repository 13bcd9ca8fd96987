#include "effects/level_tone_stereo/filter.hpp"

#include <algorithm>

#include "engine/allocation.hpp"
#include "engine/channel_runner.hpp"

namespace kemra {
namespace {

// Runs N consecutive sections of the cascade over `count` samples spaced `stride` apart, with
// the coefficients and the N states held in locals (registers) for the whole block. Within a
// frame the sections run in cascade order, so section i + 1 of one frame can overlap section i
// of the next in the pipeline.
template <int N>
void run_sections(const dsp::BiquadCoefficients& coefficients, dsp::BiquadState* states,
                  float* p, std::uint64_t stride, std::uint64_t count) {
    const dsp::BiquadCoefficients k = coefficients;
    dsp::BiquadState s[N];
    for (int i = 0; i < N; ++i) {
        s[i] = states[i];
    }
    for (std::uint64_t n = 0; n < count; ++n, p += stride) {
        float x = *p;
        for (int i = 0; i < N; ++i) {
            x = dsp::biquad_step(k, s[i], x);
        }
        *p = x;
    }
    for (int i = 0; i < N; ++i) {
        states[i] = s[i];
    }
}

// Sections are applied in chunks of up to four, each chunk over the whole block before the
// next. Every section sees exactly the sequence of values it would see if all sections ran
// frame by frame, and the arithmetic of each step is unchanged, so the output is bit-identical
// to the frame-major cascade.
constexpr std::int32_t kSectionsPerPass = 4;

void run_cascade(const dsp::BiquadCoefficients& coefficients, dsp::BiquadState* states,
                 std::int32_t stages, float* p, std::uint64_t stride, std::uint64_t count) {
    for (std::int32_t first = 0; first < stages; first += kSectionsPerPass) {
        dsp::BiquadState* chunk = states + first;
        switch (std::min(stages - first, kSectionsPerPass)) {
            case 1: run_sections<1>(coefficients, chunk, p, stride, count); break;
            case 2: run_sections<2>(coefficients, chunk, p, stride, count); break;
            case 3: run_sections<3>(coefficients, chunk, p, stride, count); break;
            default: run_sections<4>(coefficients, chunk, p, stride, count); break;
        }
    }
}

struct FilterDefaults {
    float frequency_hz;
    float q;
};

std::unique_ptr<Effect> build_filter(dsp::FilterType type, FilterDefaults defaults,
                                     EffectSpec& spec, const EffectContext& context) {
    const float frequency_hz = read_float_param(spec, "frequency_hz", defaults.frequency_hz);
    const float q = read_float_param(spec, "q", defaults.q);
    const float gain_db = read_float_param(spec, "gain_db", 0.0f);
    const float slope = read_float_param(spec, "slope", 1.0f);
    const std::int32_t stages = read_int_param(spec, "stages", 1);
    return std::make_unique<FilterEffect>(type, frequency_hz, q, gain_db, slope, stages, context);
}

constexpr float kButterworthQ = 0.7071068f;

}  // namespace

FilterEffect::FilterEffect(dsp::FilterType type, float frequency_hz, float q, float gain_db,
                           float slope, std::int32_t stages_value, const EffectContext& context)
    : coefficients(dsp::design_biquad(type, frequency_hz, q, gain_db, slope, context.sample_rate,
                                      context.frequency_ceiling)),
      stages(std::max<std::int32_t>(stages_value, 1)) {
    // Both factors are below 2^31, so the product cannot overflow 64 bits.
    const std::uint64_t count = static_cast<std::uint64_t>(stages) *
                                static_cast<std::uint64_t>(std::max<std::int32_t>(context.channels, 0));
    require_allocatable(count, sizeof(dsp::BiquadState));
    channel_states.resize(static_cast<std::size_t>(count));
}

void FilterEffect::process(float* data, std::uint64_t frames, std::int32_t channels,
                           std::uint64_t block_size, std::uint32_t workers) {
    const auto stride = static_cast<std::uint64_t>(channels);
    const auto per_channel = static_cast<std::uint64_t>(stages);
    const std::int32_t n = stages;
    const dsp::BiquadCoefficients& k = coefficients;
    dsp::BiquadState* states = channel_states.data();
    ChannelParallelRunner::run(frames, channels, block_size, workers,
                               [=, &k](std::int32_t c, std::uint64_t s, std::uint64_t m) {
        const auto channel = static_cast<std::uint64_t>(c);
        run_cascade(k, states + channel * per_channel, n, data + s * stride + channel, stride, m);
    });
}

std::unique_ptr<Effect> build_lowpass(EffectSpec& spec, const EffectContext& context) {
    return build_filter(dsp::FilterType::lowpass, {8000.0f, kButterworthQ}, spec, context);
}

std::unique_ptr<Effect> build_highpass(EffectSpec& spec, const EffectContext& context) {
    return build_filter(dsp::FilterType::highpass, {120.0f, kButterworthQ}, spec, context);
}

std::unique_ptr<Effect> build_bandpass(EffectSpec& spec, const EffectContext& context) {
    return build_filter(dsp::FilterType::bandpass, {1200.0f, kButterworthQ}, spec, context);
}

std::unique_ptr<Effect> build_notch(EffectSpec& spec, const EffectContext& context) {
    return build_filter(dsp::FilterType::notch, {1200.0f, kButterworthQ}, spec, context);
}

std::unique_ptr<Effect> build_peak_eq(EffectSpec& spec, const EffectContext& context) {
    return build_filter(dsp::FilterType::peak_eq, {1000.0f, 1.0f}, spec, context);
}

std::unique_ptr<Effect> build_low_shelf(EffectSpec& spec, const EffectContext& context) {
    return build_filter(dsp::FilterType::low_shelf, {120.0f, kButterworthQ}, spec, context);
}

std::unique_ptr<Effect> build_high_shelf(EffectSpec& spec, const EffectContext& context) {
    return build_filter(dsp::FilterType::high_shelf, {8000.0f, kButterworthQ}, spec, context);
}

}  // namespace kemra
