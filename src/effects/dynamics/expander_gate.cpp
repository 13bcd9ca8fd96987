// SPDX-License-Identifier: BSD-3-Clause
#include "effects/dynamics/expander_gate.hpp"

#include <cmath>

#include "dsp/envelope.hpp"
#include "dsp/gain_laws.hpp"
#include "effects/dynamics/follower_effect.hpp"
#include "effects/lane_group_effect.hpp"

namespace kemra {
namespace {

// Each channel keeps two followers with the same ballistics. The first tracks the peak envelope of
// |x|. The second smooths a gain that is pulled towards 1 while the envelope is at or above the
// threshold, and towards the floor otherwise. Each sample is multiplied by that smoothed gain, so
// the gate opens and closes at the attack and release speeds instead of switching at once.
class NoiseGateEffect final : public LaneGroupEffect<NoiseGateEffect> {
public:
    // gains_ is built from floor_linear_, so floor_linear_ must be initialised first. Its
    // declaration above gains_ is what guarantees that, and reordering the fields would break it.
    NoiseGateEffect(float threshold_db, dsp::Ballistics ballistics, float floor_db,
                    const EffectContext& context)
        : threshold_linear_(dsp::db_to_linear(threshold_db)),
          floor_linear_(dsp::db_to_linear(floor_db)),
          follower_(ballistics, context.channels),
          gains_(ballistics, context.channels, floor_linear_) {}

    // Puts both followers back at their starting state, so the gain starts again from the floor.
    void reset() override {
        follower_.reset();
        gains_.reset();
    }

private:
    friend LaneGroupEffect<NoiseGateEffect>;

    // Handles kLanes channels, starting at channel `first`, for `frames` frames spaced `stride`
    // floats apart. The envelope and gain live in lanes for the whole run and are loaded and
    // stored once. Because the state is written back, the next call carries on from where this one
    // stopped.
    template <int kLanes>
    void run(float* p, std::uint64_t frames, std::uint64_t stride, std::int32_t first) {
        const dsp::Float4 threshold = dsp::broadcast4(threshold_linear_);
        const dsp::Float4 closed = dsp::broadcast4(floor_linear_);
        const dsp::Float4 open = dsp::broadcast4(1.0f);
        const dsp::BallisticsLanes ballistics(follower_.ballistics());
        dsp::Float4 e = follower_.load_lanes<kLanes>(first);
        dsp::Float4 g = gains_.load_lanes<kLanes>(first);
        for (std::uint64_t k = 0; k < frames; ++k, p += stride) {
            const dsp::Float4 x = dsp::load_lanes<kLanes>(p);
            // The envelope is updated before the threshold test, so this frame's own sample can
            // open the gate.
            e = ballistics.follow(e, dsp::abs4(x));
            // Not strict: an envelope exactly at the threshold opens the gate. A NaN envelope
            // fails the test and closes it.
            g = ballistics.follow(g, e >= threshold ? open : closed);
            // The output uses the gain that was just updated, not the previous frame's gain.
            dsp::store_lanes<kLanes>(p, g * x);
        }
        // Writing both states back is what lets the gate keep its envelope and gain across
        // buffers.
        follower_.store_lanes<kLanes>(first, e);
        gains_.store_lanes<kLanes>(first, g);
    }

    float threshold_linear_;
    float floor_linear_;
    dsp::PeakFollower follower_;
    dsp::PeakFollower gains_;  // the smoothed gain, which starts at the floor (closed)
};

}  // namespace

// The expander is built like the compressor: the same follower effect with makeup, but with an
// ExpansionLaw. The threshold is given in linear terms and the ratio goes through clamp_ratio.
std::unique_ptr<Effect> build_expander(EffectSpec& spec, const EffectContext& context) {
    const float threshold_db = read_float_param(spec, "threshold_db", -35.0f);
    const float ratio = read_float_param(spec, "ratio", 2.0f);
    const float attack_ms = read_float_param(spec, "attack_ms", 8.0f);
    const float release_ms = read_float_param(spec, "release_ms", 80.0f);
    const float makeup_db = read_float_param(spec, "makeup_db", 0.0f);
    if (!spec.builds()) {
        return nullptr;
    }
    return dynamics::make_follower_effect(
        dsp::make_ballistics(attack_ms, release_ms, context.sample_rate),
        dsp::ExpansionLaw(dsp::db_to_linear(threshold_db), dsp::clamp_ratio(ratio)),
        dynamics::WithMakeup{dsp::db_to_linear(makeup_db)}, context);
}

// The gate is built as its own class rather than through make_follower_effect, because its gain is
// a second smoothed follower and not a value computed by a law.
std::unique_ptr<Effect> build_noise_gate(EffectSpec& spec, const EffectContext& context) {
    const float threshold_db = read_float_param(spec, "threshold_db", -45.0f);
    const float attack_ms = read_float_param(spec, "attack_ms", 3.0f);
    const float release_ms = read_float_param(spec, "release_ms", 60.0f);
    const float floor_db = read_float_param(spec, "floor_db", -80.0f);
    if (!spec.builds()) {
        return nullptr;
    }
    // The threshold and floor are passed in dB, and the constructor converts them to linear.
    return std::make_unique<NoiseGateEffect>(
        threshold_db, dsp::make_ballistics(attack_ms, release_ms, context.sample_rate), floor_db, context);
}

}  // namespace kemra
