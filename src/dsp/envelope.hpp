// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "dsp/lanes.hpp"

// Level detection and gain smoothing shared by the dynamics effects.
namespace kemra::dsp {

// 10^(db / 20), unclamped: very large values overflow to infinity.
inline float db_to_linear(float db) {
    return exp10f(db / 20.0f);
}

// One-pole coefficient for a time constant in milliseconds. Times at or below 0.001 ms (and NaN)
// count as 0.001 ms, which gives a coefficient of about 1e-9: an instantaneous response.
inline float smoothing_coefficient(float ms, float sample_rate) {
    const float t = std::fmax(ms, 0.001f);
    const float n = (t * 0.001f) * sample_rate;
    return expf(-1.0f / n);
}

// One step of a one-pole smoother from `state` towards `target` with coefficient `k`.
inline float smooth(float state, float target, float k) {
    return (k * state) + ((1.0f - k) * target);
}

// One step of a peak follower from `envelope` towards `magnitude`. Attack only on a strict rise;
// equality or a NaN comparison takes the release coefficient.
inline float follow_envelope(float envelope, float magnitude, float attack, float release) {
    return smooth(envelope, magnitude, magnitude > envelope ? attack : release);
}

// The attack and release coefficients of a follower, and its step.
struct Ballistics {
    float attack;
    float release;

    float follow(float envelope, float magnitude) const {
        return follow_envelope(envelope, magnitude, attack, release);
    }
};

// follow_envelope and smooth lane-wise, with the coefficients broadcast once.
struct BallisticsLanes {
    Float4 attack;
    Float4 release;
    Float4 attack_rest;   // 1 - attack, the same subtraction dsp::smooth makes
    Float4 release_rest;  // 1 - release

    explicit BallisticsLanes(const Ballistics& ballistics)
        : attack(broadcast4(ballistics.attack)),
          release(broadcast4(ballistics.release)),
          attack_rest(1.0f - attack),
          release_rest(1.0f - release) {}

    // Both candidate steps are formed and the comparison picks one: each is dsp::smooth's
    // arithmetic for its coefficient, and the chain from one value to the next no longer waits
    // for the choice before it multiplies.
    Float4 follow(const Float4& envelope, const Float4& magnitude) const {
        return step(envelope, magnitude, magnitude > envelope);
    }
    // dsp::smooth from `state` towards `target`, with the attack where `attacking` holds.
    Float4 step(const Float4& state, const Float4& target, const Int4& attacking) const {
        const Float4 with_attack = (attack * state) + (attack_rest * target);
        const Float4 with_release = (release * state) + (release_rest * target);
        return attacking ? with_attack : with_release;
    }
};

inline Ballistics make_ballistics(float attack_ms, float release_ms, float sample_rate) {
    return {smoothing_coefficient(attack_ms, sample_rate), smoothing_coefficient(release_ms, sample_rate)};
}

// A peak envelope follower with one envelope per channel, each starting at `initial`. A
// channel step takes a copy of its channel's value with `load`, follows it through the block in
// a local and puts it back with `store`, so that the loop never reloads it from memory.
class PeakFollower {
public:
    PeakFollower(Ballistics ballistics, std::int32_t channels, float initial = 0.0f)
        : ballistics_(ballistics),
          initial_(initial),
          envelopes_(static_cast<std::size_t>(channels > 0 ? channels : 0), initial) {}

    const Ballistics& ballistics() const { return ballistics_; }
    // Every envelope back to its initial value.
    void reset() { std::fill(envelopes_.begin(), envelopes_.end(), initial_); }
    float load(std::int32_t channel) const { return envelopes_[static_cast<std::size_t>(channel)]; }
    void store(std::int32_t channel, float envelope) {
        envelopes_[static_cast<std::size_t>(channel)] = envelope;
    }
    // The same for kLanes channels from `first` on, one per lane.
    template <int kLanes>
    Float4 load_lanes(std::int32_t first) const {
        return gather_lanes<kLanes>(first, [this](std::int32_t c) { return load(c); });
    }
    template <int kLanes>
    void store_lanes(std::int32_t first, const Float4& envelopes) {
        scatter_lanes<kLanes>(first, envelopes, [this](std::int32_t c, float e) { store(c, e); });
    }

private:
    Ballistics ballistics_;
    float initial_;
    std::vector<float> envelopes_;
};

}  // namespace kemra::dsp
