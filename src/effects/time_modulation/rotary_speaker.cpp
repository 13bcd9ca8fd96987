// SPDX-License-Identifier: BSD-3-Clause
#include "effects/time_modulation/rotary_speaker.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "dsp/biquad.hpp"
#include "dsp/biquad_lanes.hpp"
#include "dsp/constants.hpp"
#include "dsp/library_math.hpp"
#include "dsp/phase.hpp"
#include "effects/time_modulation/common.hpp"

namespace kemra {

using time_modulation::clamp_unit;
using time_modulation::oscillator_rate;

namespace {

// A low-pass crossover splits each channel into a drum band (amplitude-modulated by the drum
// rotor) and a horn band (amplitude-modulated by the horn rotor and, on channels 0 and 1, panned
// by it). The rotors are shared by all channels.
class RotarySpeakerEffect final : public Effect {
public:
    RotarySpeakerEffect(float rate_hz, float depth, float mix, float crossover_hz,
                        const EffectContext& context)
        : Effect(KernelKind::frame),
          horn_{oscillator_rate(rate_hz) * dsp::kTwoPi / context.sample_rate},
          drum_{std::fmax(0.01f, oscillator_rate(rate_hz) * 0.62f) * dsp::kTwoPi / context.sample_rate},
          depth_(clamp_unit(depth)),
          mix_(clamp_unit(mix)),
          crossover_(dsp::design_biquad(dsp::FilterType::lowpass, crossover_hz, dsp::kCrossoverQ, 0.0f, 1.0f,
                                        context.sample_rate, context.frequency_ceiling)),
          crossover_states_(static_cast<std::size_t>(context.channels)) {}

    void reset() override {
        horn_phase_ = 0.0f;
        drum_phase_ = 0.0f;
        std::ranges::fill(crossover_states_, dsp::BiquadState{});
    }

    // Runs of frames in three passes: the rotor phases (one chain of dependent steps each),
    // the rotor laws (the sines in batches), then the
    // crossover and the mix per channel, lane-wise. Every value takes the scalar formula's
    // operations in its order.
    void process_frames(float* frame, std::uint64_t frames, std::int32_t channels) override {
        constexpr std::uint64_t kRun = 256;
        const auto count = static_cast<std::uint64_t>(channels);
        // Channels 0 and 1 are the panned pair when both exist; the rest take the mono law.
        const std::int32_t panned = channels >= 2 ? 2 : 0;
        Rotors rotors;
        float h = horn_phase_;
        float d = drum_phase_;
        for (std::uint64_t done = 0; done < frames; done += kRun) {
            const std::uint64_t run = frames - done < kRun ? frames - done : kRun;
            for (std::uint64_t i = 0; i < run; ++i) {
                rotors.horn[i] = h;
                rotors.drum[i] = d;
                h = horn_.advance(h);
                d = drum_.advance(d);
            }
            const float depth = depth_;
            float horn_sines[kRun];
            float horn_leads[kRun];  // the horn a quarter turn ahead
            for (std::uint64_t i = 0; i < run; ++i) {
                horn_leads[i] = rotors.horn[i] + dsp::kHalfPi;
            }
            dsp::library_sinf_many(rotors.horn, horn_sines, run);
            dsp::library_sinf_many(horn_leads, horn_leads, run);
            dsp::library_sinf_many(rotors.drum, rotors.drum, run);
            float pan_cosines[kRun];
            for (std::uint64_t i = 0; i < run; ++i) {
                horn_sines[i] = (horn_sines[i] * depth + 1.0f) * dsp::kQuarterPi;  // the pan angle
            }
            dsp::library_sincosf_many(horn_sines, horn_sines, pan_cosines, run);
            for (std::uint64_t i = 0; i < run; ++i) {
                const float sin_theta = horn_sines[i];
                const float cos_theta = pan_cosines[i];
                const float w = horn_leads[i] * 0.22f + 0.78f;
                rotors.pans[2 * i] = cos_theta;
                rotors.pans[2 * i + 1] = sin_theta;
                rotors.horn[i] = w;
                rotors.drum[i] = rotors.drum[i] * 0.1f + 0.9f;
                rotors.mono[i] = ((cos_theta + sin_theta) * 0.5f) * w;
            }
            float* block = frame + done * count;
            if (panned != 0) {
                mix<2, true>(block, run, count, 0, rotors);
            }
            dsp::for_lane_groups(panned, channels, [&]<int kLanes>(std::int32_t c) {
                mix<kLanes, false>(block + c, run, count, c, rotors);
            });
        }
        horn_phase_ = h;
        drum_phase_ = d;
    }

private:
    // A run's rotor values per frame. horn and drum hold the phases, then the horn's level w and
    // the drum's gain g.
    struct Rotors {
        float horn[256];
        float drum[256];
        float pans[2 * 256];  // per frame: cos theta (channel 0), sin theta (channel 1)
        float mono[256];
    };

    // kLanes channels from `first` through the crossover and the mix: the panned pair's law
    // (channel 0 cos theta, channel 1 sin theta, then the horn level) or the mono law.
    template <int kLanes, bool kPanned>
    void mix(float* p, std::uint64_t frames, std::uint64_t stride, std::int32_t first, const Rotors& rotors) {
        const dsp::Float4 dry_share = dsp::broadcast4(1.0f - mix_);
        const dsp::Float4 wet_share = dsp::broadcast4(mix_);
        const dsp::BiquadLanes k(crossover_);
        dsp::BiquadState* states = crossover_states_.data() + first;
        dsp::BiquadStateLanes state = dsp::BiquadStateLanes::gather<kLanes>(states);
        for (std::uint64_t i = 0; i < frames; ++i, p += stride) {
            const dsp::Float4 x = dsp::load_lanes<kLanes>(p);
            const dsp::Float4 low = k.step(state, x);
            const dsp::Float4 high = x - low;
            const dsp::Float4 g = dsp::broadcast4(rotors.drum[i]);
            dsp::Float4 horn;
            if constexpr (kPanned) {
                horn = (high * dsp::load_lanes<2>(rotors.pans + 2 * i)) * rotors.horn[i];
            } else {
                horn = high * rotors.mono[i];
            }
            dsp::store_lanes<kLanes>(p, x * dry_share + (low * g + horn) * wet_share);
        }
        state.scatter<kLanes>(states);
    }

    dsp::PhaseAccumulator horn_;  // radians per sample
    dsp::PhaseAccumulator drum_;  // 0.62 x the horn's rate (at least 0.01 Hz)
    float depth_;                 // [0, 1]
    float mix_;                   // [0, 1]
    float horn_phase_ = 0.0f;
    float drum_phase_ = 0.0f;
    dsp::BiquadCoefficients crossover_;
    std::vector<dsp::BiquadState> crossover_states_;  // per channel
};

}  // namespace

std::unique_ptr<Effect> build_rotary_speaker(EffectSpec& spec, const EffectContext& context) {
    const float rate_hz = read_float_param(spec, "rate_hz", 0.8f);
    const float depth = read_float_param(spec, "depth", 0.7f);
    const float mix = read_float_param(spec, "mix", 0.65f);
    const float crossover_hz = read_float_param(spec, "crossover_hz", 900.0f);
    if (!spec.builds()) {
        return nullptr;
    }
    return std::make_unique<RotarySpeakerEffect>(rate_hz, depth, mix, crossover_hz, context);
}

}  // namespace kemra
