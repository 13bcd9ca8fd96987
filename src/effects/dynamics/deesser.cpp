// SPDX-License-Identifier: BSD-3-Clause
#include "effects/dynamics/deesser.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "dsp/biquad.hpp"
#include "dsp/biquad_lanes.hpp"
#include "dsp/constants.hpp"
#include "dsp/envelope.hpp"
#include "dsp/gain_laws.hpp"
#include "effects/dynamics/dynamics_common.hpp"
#include "effects/lane_group_effect.hpp"

namespace kemra {
namespace {

// A high-passed copy of each channel (the side chain, never written out) drives the follower
// and the compression law; the share `amount` of that gain reduction applies to the whole,
// unfiltered sample.
class DeEsserEffect final : public LaneGroupEffect<DeEsserEffect> {
public:
    DeEsserEffect(float frequency_hz, float threshold_db, float ratio, float attack_ms, float release_ms,
                  float amount, const EffectContext& context)
        : detector_(dsp::design_biquad(dsp::FilterType::highpass, frequency_hz, dsp::kButterworthQ, 0.0f,
                                       1.0f, context.sample_rate, context.frequency_ceiling)),
          law_(dsp::db_to_linear(threshold_db), dsp::clamp_ratio(ratio)),
          amount_(dynamics::clamp_amount(amount, 0.0f, 1.0f)),
          detector_states_(static_cast<std::size_t>(context.channels)),
          follower_(dsp::make_ballistics(attack_ms, release_ms, context.sample_rate), context.channels) {}

    void reset() override {
        std::ranges::fill(detector_states_, dsp::BiquadState{});
        follower_.reset();
    }

private:
    friend LaneGroupEffect<DeEsserEffect>;

    // Runs of frames in three passes, as the compressor takes them: the side chain and the
    // envelopes of up to four channels side by side in lanes, the law (and its power function)
    // in a loop of its own, then the output lane-wise. Each sample sees the scalar step's
    // operations in their order.
    template <int kLanes>
    void run(float* samples, std::uint64_t frames, std::uint64_t stride, std::int32_t first) {
        constexpr std::uint64_t kRun = 256;
        constexpr auto kWidth = static_cast<std::uint64_t>(kLanes);
        float gains[kRun * kWidth];
        const dsp::BiquadLanes detector(detector_);
        const dsp::CompressionLaw law = law_;
        const dsp::Float4 share = dsp::broadcast4(amount_);
        const dsp::BallisticsLanes ballistics(follower_.ballistics());
        dsp::BiquadState* states = &detector_states_[static_cast<std::size_t>(first)];
        dsp::BiquadStateLanes state = dsp::BiquadStateLanes::gather<kLanes>(states);
        dsp::Float4 e = follower_.load_lanes<kLanes>(first);
        for (std::uint64_t done = 0; done < frames; done += kRun) {
            const std::uint64_t count = frames - done < kRun ? frames - done : kRun;
            float* p = samples + done * stride;
            for (std::uint64_t k = 0; k < count; ++k, p += stride) {
                const dsp::Float4 x = dsp::load_lanes<kLanes>(p);
                e = ballistics.follow(e, dsp::abs4(detector.step(state, x)));
                dsp::store_lanes<kLanes>(gains + k * kWidth, law.power_base(e));
            }
            dsp::powers_to_gains(law_, gains, count * kWidth);
            p = samples + done * stride;
            for (std::uint64_t k = 0; k < count; ++k, p += stride) {
                const dsp::Float4 x = dsp::load_lanes<kLanes>(p);
                const dsp::Float4 g = dsp::load_lanes<kLanes>(gains + k * kWidth);
                dsp::store_lanes<kLanes>(p, x * (1.0f - (1.0f - g) * share));
            }
        }
        state.scatter<kLanes>(states);
        follower_.store_lanes<kLanes>(first, e);
    }

    dsp::BiquadCoefficients detector_;  // the side chain's high-pass
    dsp::CompressionLaw law_;
    float amount_;  // 0 to 1
    std::vector<dsp::BiquadState> detector_states_;
    dsp::PeakFollower follower_;
};

}  // namespace

std::unique_ptr<Effect> build_deesser(EffectSpec& spec, const EffectContext& context) {
    const float frequency_hz = read_float_param(spec, "frequency_hz", 6500.0f);
    const float threshold_db = read_float_param(spec, "threshold_db", -28.0f);
    const float ratio = read_float_param(spec, "ratio", 4.0f);
    const float attack_ms = read_float_param(spec, "attack_ms", 2.0f);
    const float release_ms = read_float_param(spec, "release_ms", 60.0f);
    const float amount = read_float_param(spec, "amount", 1.0f);
    if (!spec.builds()) {
        return nullptr;
    }
    return std::make_unique<DeEsserEffect>(frequency_hz, threshold_db, ratio, attack_ms, release_ms, amount,
                                           context);
}

}  // namespace kemra
