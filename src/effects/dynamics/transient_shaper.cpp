#include "effects/dynamics/transient_shaper.hpp"

#include <algorithm>
#include <cmath>

#include "dsp/helpers.hpp"
#include "effects/dynamics/dynamics_common.hpp"
#include "engine/channel_runner.hpp"

namespace kemra {

TransientShaperEffect::TransientShaperEffect(float attack, float sustain, float attack_ms,
                                             float release_ms, std::int32_t channels,
                                             float sample_rate)
    : attack_amount(dynamics::clamp_amount(attack, -1.0f, 2.0f)),
      sustain_amount(dynamics::clamp_amount(sustain, -1.0f, 2.0f)),
      // The fast follower's times are fixed, so they skip the 0.001 ms floor.
      fast_attack_coeff(expf(-1.0f / (0.001f * sample_rate))),
      fast_release_coeff(expf(-1.0f / (0.012f * sample_rate))),
      slow_attack_coeff(dsp::smoothing_coefficient(attack_ms, sample_rate)),
      slow_release_coeff(dsp::smoothing_coefficient(release_ms, sample_rate)),
      fast_envelope(static_cast<std::size_t>(channels), 0.0f),
      slow_envelope(static_cast<std::size_t>(channels), 0.0f) {}

void TransientShaperEffect::process(float* data, std::uint64_t frames, std::int32_t channels,
                                    std::uint64_t block_size, std::uint32_t workers) {
    const float attack = attack_amount;
    const float sustain = sustain_amount;
    const float fast_attack = fast_attack_coeff;
    const float fast_release = fast_release_coeff;
    const float slow_attack = slow_attack_coeff;
    const float slow_release = slow_release_coeff;
    float* fast_envelopes = fast_envelope.data();
    float* slow_envelopes = slow_envelope.data();
    ChannelParallelRunner::run(frames, channels, block_size, workers,
                               [=](std::int32_t c, std::uint64_t s, std::uint64_t m) {
        float fast = fast_envelopes[c];
        float slow = slow_envelopes[c];
        dynamics::for_each_sample(data, channels, c, s, m, [&](float x) {
            const float a = std::fabs(x);
            fast = dsp::follow_envelope(fast, a, fast_attack, fast_release);
            slow = dsp::follow_envelope(slow, a, slow_attack, slow_release);
            const float d = (fast - slow) / std::fmax(fast, 0.000001f);
            // std::max/std::min keep a NaN d (from a NaN sample) instead of dropping it, so a
            // corrupted channel stays visibly NaN rather than passing at an arbitrary gain.
            float g = ((std::max(d, 0.0f) * attack) + 1.0f) - (std::min(d, 0.0f) * sustain);
            g = g < 0.15f ? 0.15f : std::min(g, 4.0f);
            return g * x;
        });
        fast_envelopes[c] = fast;
        slow_envelopes[c] = slow;
    });
}

std::unique_ptr<Effect> build_transient_shaper(EffectSpec& spec, const EffectContext& context) {
    const float attack = read_float_param(spec, "attack", 0.7f);
    const float sustain = read_float_param(spec, "sustain", 0.2f);
    const float attack_ms = read_float_param(spec, "attack_ms", 18.0f);
    const float release_ms = read_float_param(spec, "release_ms", 120.0f);
    return std::make_unique<TransientShaperEffect>(attack, sustain, attack_ms, release_ms,
                                                   context.channels, context.sample_rate);
}

}  // namespace kemra
