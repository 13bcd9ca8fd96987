// SPDX-License-Identifier: BSD-3-Clause
#include "effects/level_tone_stereo/dynamic_eq.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "dsp/biquad.hpp"
#include "dsp/biquad_lanes.hpp"
#include "dsp/envelope.hpp"
#include "effects/lane_group_effect.hpp"

namespace kemra {
namespace {

// A peaking band whose gain follows the level in that band. Per block and channel: a bandpass
// detector at the band's centre drives a peak envelope over the unprocessed block; the envelope
// at the block's end sets the band gain (0 dB at the threshold, the full `cut_db` at twice the
// threshold and above); then the block runs through a peaking filter designed for that gain.
// Because the gain is decided once per block, the output depends on block_size (not on workers).
class DynamicEQEffect final : public LaneGroupEffect<DynamicEQEffect> {
public:
    DynamicEQEffect(float frequency_hz, float threshold_db, float cut_db, float q, float attack_ms,
                    float release_ms, const EffectContext& context)
        : sample_rate_(context.sample_rate),
          frequency_ceiling_(context.frequency_ceiling),
          frequency_hz_(frequency_hz),
          threshold_linear_(dsp::db_to_linear(threshold_db)),
          cut_db_(cut_db),
          q_(std::fmax(q, 0.001f)),
          detector_(dsp::design_biquad(dsp::FilterType::bandpass, frequency_hz_, q_, 0.0f, 1.0f, sample_rate_,
                                       frequency_ceiling_)),
          detector_states_(static_cast<std::size_t>(context.channels > 0 ? context.channels : 0)),
          cut_states_(detector_states_.size()),
          follower_(dsp::make_ballistics(attack_ms, release_ms, context.sample_rate), context.channels) {}

    bool follows_block_grid() const override { return true; }

    void reset() override {
        std::ranges::fill(detector_states_, dsp::BiquadState{});
        std::ranges::fill(cut_states_, dsp::BiquadState{});
        follower_.reset();
    }

private:
    friend LaneGroupEffect<DynamicEQEffect>;

    // Up to four channels side by side, one per lane, each with its own cut filter.
    template <int kLanes>
    void run(float* block, std::uint64_t frames, std::uint64_t stride, std::int32_t first) {
        const auto c0 = static_cast<std::size_t>(first);
        // Detection over the unprocessed block.
        const dsp::BiquadLanes detector(detector_);
        const dsp::BallisticsLanes ballistics(follower_.ballistics());
        dsp::BiquadStateLanes detector_state = dsp::BiquadStateLanes::gather<kLanes>(&detector_states_[c0]);
        dsp::Float4 e = follower_.load_lanes<kLanes>(first);
        const float* in = block;
        for (std::uint64_t k = 0; k < frames; ++k, in += stride) {
            e = ballistics.follow(e, dsp::abs4(detector.step(detector_state, dsp::load_lanes<kLanes>(in))));
        }
        detector_state.scatter<kLanes>(&detector_states_[c0]);
        follower_.store_lanes<kLanes>(first, e);

        // Each channel's gain for this block from its envelope at the block's end.
        dsp::BiquadLanes cut;
        for (int l = 0; l < kLanes; ++l) {
            cut.set_lane(l, cut_for(e[l]));
        }
        dsp::BiquadStateLanes cut_state = dsp::BiquadStateLanes::gather<kLanes>(&cut_states_[c0]);
        float* p = block;
        for (std::uint64_t k = 0; k < frames; ++k, p += stride) {
            dsp::store_lanes<kLanes>(p, cut.step(cut_state, dsp::load_lanes<kLanes>(p)));
        }
        cut_state.scatter<kLanes>(&cut_states_[c0]);
    }

    // The peaking filter for an envelope. A NaN envelope compares false and leaves the band
    // alone. An idle band is exactly 0 dB even for an infinite or NaN cut_db, where amount x
    // cut_db would be NaN.
    dsp::BiquadCoefficients cut_for(float e) const {
        float amount = 0.0f;
        if (e > threshold_linear_) {
            amount = std::fmin((e - threshold_linear_) / std::fmax(threshold_linear_, 0.000001f), 1.0f);
        }
        const float gain_db = amount > 0.0f ? amount * cut_db_ : 0.0f;
        return dsp::design_biquad(dsp::FilterType::peak_eq, frequency_hz_, q_, gain_db, 1.0f, sample_rate_,
                                  frequency_ceiling_);
    }

private:
    float sample_rate_;
    float frequency_ceiling_;           // the call's ceiling for designed frequencies
    float frequency_hz_;                // as read; the design clamps it to [5, frequency_ceiling]
    float threshold_linear_;            // 10^(threshold_db / 20)
    float cut_db_;                      // band gain at full action; negative cuts, positive boosts
    float q_;                           // at least 0.001
    dsp::BiquadCoefficients detector_;  // 0 dB bandpass at the band's centre
    std::vector<dsp::BiquadState> detector_states_;
    std::vector<dsp::BiquadState> cut_states_;
    dsp::PeakFollower follower_;
};

}  // namespace

std::unique_ptr<Effect> build_dynamic_eq(EffectSpec& spec, const EffectContext& context) {
    const float frequency_hz = read_float_param(spec, "frequency_hz", 2800.0f);
    const float threshold_db = read_float_param(spec, "threshold_db", -24.0f);
    const float cut_db = read_float_param(spec, "cut_db", -6.0f);
    const float q = read_float_param(spec, "q", 1.2f);
    const float attack_ms = read_float_param(spec, "attack_ms", 10.0f);
    const float release_ms = read_float_param(spec, "release_ms", 120.0f);
    if (!spec.builds()) {
        return nullptr;
    }
    return std::make_unique<DynamicEQEffect>(frequency_hz, threshold_db, cut_db, q, attack_ms, release_ms,
                                             context);
}

}  // namespace kemra
