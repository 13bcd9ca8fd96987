// SPDX-License-Identifier: BSD-3-Clause
#include "effects/dynamics/compressor.hpp"

#include "dsp/envelope.hpp"
#include "dsp/gain_laws.hpp"
#include "effects/dynamics/follower_effect.hpp"

namespace kemra {

using dynamics::GainOnly;
using dynamics::make_follower_effect;
using dynamics::WithMakeup;

// Reads all five keys first, each falling back to its default, and only then asks spec.builds()
// whether an effect may be made. The effect comes from make_follower_effect, which takes three
// things: ballistics from the attack and release times at this sample rate, a hard-knee
// CompressionLaw, and a WithMakeup output stage.
std::unique_ptr<Effect> build_compressor(EffectSpec& spec, const EffectContext& context) {
    const float threshold_db = read_float_param(spec, "threshold_db", -18.0f);
    const float ratio = read_float_param(spec, "ratio", 4.0f);
    const float attack_ms = read_float_param(spec, "attack_ms", 10.0f);
    const float release_ms = read_float_param(spec, "release_ms", 80.0f);
    const float makeup_db = read_float_param(spec, "makeup_db", 0.0f);
    // When builds() says no, this returns null rather than an effect, but only after every key
    // above has been read.
    if (!spec.builds()) {
        return nullptr;
    }
    // The threshold and makeup go from dB to linear once, here. The ratio passes through
    // clamp_ratio, so a ratio of 0.5 or NaN acts as 1.
    return make_follower_effect(dsp::make_ballistics(attack_ms, release_ms, context.sample_rate),
                                dsp::CompressionLaw(dsp::db_to_linear(threshold_db), dsp::clamp_ratio(ratio)),
                                WithMakeup{dsp::db_to_linear(makeup_db)}, context);
}

// This builder has the same shape as build_compressor. It swaps in the UpwardCompressionLaw, which
// also takes the linear max gain, and uses GainOnly in place of WithMakeup, so it applies no
// makeup.
std::unique_ptr<Effect> build_upward_compression(EffectSpec& spec, const EffectContext& context) {
    const float threshold_db = read_float_param(spec, "threshold_db", -42.0f);
    const float ratio = read_float_param(spec, "ratio", 2.0f);
    const float attack_ms = read_float_param(spec, "attack_ms", 12.0f);
    const float release_ms = read_float_param(spec, "release_ms", 120.0f);
    const float max_gain_db = read_float_param(spec, "max_gain_db", 18.0f);
    if (!spec.builds()) {
        return nullptr;
    }
    return make_follower_effect(
        dsp::make_ballistics(attack_ms, release_ms, context.sample_rate),
        dsp::UpwardCompressionLaw(dsp::db_to_linear(threshold_db), dsp::clamp_ratio(ratio),
                                  dsp::db_to_linear(max_gain_db)),
        GainOnly{}, context);
}

}  // namespace kemra
