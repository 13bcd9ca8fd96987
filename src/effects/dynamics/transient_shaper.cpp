// SPDX-License-Identifier: BSD-3-Clause
#include "effects/dynamics/transient_shaper.hpp"

#include <algorithm>
#include <cmath>

#include "dsp/envelope.hpp"
#include "effects/dynamics/dynamics_common.hpp"
#include "effects/lane_group_effect.hpp"

namespace kemra {
namespace {

// Each channel runs a fast and a slow peak follower on its magnitude, and its gain comes from how
// far the fast envelope stands above or below the slow one, relative to the fast one.
class TransientShaperEffect final : public LaneGroupEffect<TransientShaperEffect> {
public:
    // At 48 kHz the fast rise coefficient is expf(-1 / 48), about 0.979, a 1 ms time constant; the
    // fall uses 0.012 s in the same way.
    TransientShaperEffect(float attack, float sustain, float attack_ms, float release_ms,
                          const EffectContext& context)
        : attack_amount_(dynamics::clamp_amount(attack, -1.0f, 2.0f)),
          sustain_amount_(dynamics::clamp_amount(sustain, -1.0f, 2.0f)),
          // The fast follower's times are fixed, so they skip the 0.001 ms floor.
          fast_({{expf(-1.0f / (0.001f * context.sample_rate)), expf(-1.0f / (0.012f * context.sample_rate))},
                 context.channels}),
          slow_(dsp::make_ballistics(attack_ms, release_ms, context.sample_rate), context.channels) {}

    // Both followers are cleared together, so the next run starts their difference afresh.
    void reset() override {
        fast_.reset();
        slow_.reset();
    }

private:
    friend LaneGroupEffect<TransientShaperEffect>;

    // Both envelopes are loaded for this lane group, advanced once per frame, and stored back
    // after the last frame, so consecutive calls continue one envelope.
    template <int kLanes>
    void run(float* p, std::uint64_t frames, std::uint64_t stride, std::int32_t first) {
        const dsp::Float4 attack = dsp::broadcast4(attack_amount_);
        const dsp::Float4 sustain = dsp::broadcast4(sustain_amount_);
        const dsp::Float4 zero = dsp::broadcast4(0.0f);
        const dsp::Float4 tiny = dsp::broadcast4(0.000001f);
        const dsp::Float4 lowest = dsp::broadcast4(0.15f);
        const dsp::Float4 highest = dsp::broadcast4(4.0f);
        const dsp::BallisticsLanes fast_ballistics(fast_.ballistics());
        const dsp::BallisticsLanes slow_ballistics(slow_.ballistics());
        dsp::Float4 fast = fast_.load_lanes<kLanes>(first);
        dsp::Float4 slow = slow_.load_lanes<kLanes>(first);
        for (std::uint64_t k = 0; k < frames; ++k, p += stride) {
            const dsp::Float4 x = dsp::load_lanes<kLanes>(p);
            const dsp::Float4 a = dsp::abs4(x);
            fast = fast_ballistics.follow(fast, a);
            slow = slow_ballistics.follow(slow, a);
            // fmax(fast, 0.000001): a NaN envelope gives the floor, as fmax does.
            const dsp::Float4 d = (fast - slow) / (fast > tiny ? fast : tiny);
            // std::max(d, 0) and std::min(d, 0), which keep a NaN d (from a NaN sample) instead
            // of dropping it, so a corrupted channel stays visibly NaN rather than passing at an
            // arbitrary gain.
            const dsp::Float4 rise = d < zero ? zero : d;
            const dsp::Float4 fall = zero < d ? zero : d;
            // fall is never positive, so a positive sustain raises the gain in decays. Example:
            // fast 0.5 and slow 0.25 give d = 0.5 and, with attack 0.7, g = 1.35; fast 0.2 and
            // slow 0.4 give d = -1 and, with sustain 0.2, g = 1.2.
            dsp::Float4 g = ((rise * attack) + 1.0f) - (fall * sustain);
            // A NaN g fails both comparisons and is kept.
            g = g < lowest ? lowest : (highest < g ? highest : g);
            dsp::store_lanes<kLanes>(p, g * x);
        }
        fast_.store_lanes<kLanes>(first, fast);
        slow_.store_lanes<kLanes>(first, slow);
    }

    float attack_amount_;   // -1 to 2
    float sustain_amount_;  // -1 to 2
    // Its times are fixed at construction; slow_ uses the "attack_ms" and "release_ms" values.
    dsp::PeakFollower fast_;
    dsp::PeakFollower slow_;
};

}  // namespace

// All four keys are read before spec.builds() is checked; if it fails, no effect is built and
// nullptr is returned.
std::unique_ptr<Effect> build_transient_shaper(EffectSpec& spec, const EffectContext& context) {
    const float attack = read_float_param(spec, "attack", 0.7f);
    const float sustain = read_float_param(spec, "sustain", 0.2f);
    const float attack_ms = read_float_param(spec, "attack_ms", 18.0f);
    const float release_ms = read_float_param(spec, "release_ms", 120.0f);
    if (!spec.builds()) {
        return nullptr;
    }
    return std::make_unique<TransientShaperEffect>(attack, sustain, attack_ms, release_ms, context);
}

}  // namespace kemra
