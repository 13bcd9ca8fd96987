#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/effect.hpp"
#include "engine/effect_spec.hpp"

namespace kemra {

// A feedback echo of a whole number of samples, independent per channel:
// e[n] = x[n - D] + feedback * e[n - D], output (1 - mix) * x + mix * e.
class DelayEffect final : public Effect {
public:
    DelayEffect(float delay_ms, float feedback, float mix, float sample_rate, std::int32_t channels);
    DelayEffect(const DelayEffect&) = delete;
    DelayEffect& operator=(const DelayEffect&) = delete;
    ~DelayEffect() override = default;
    void process(float* data, std::uint64_t frames, std::int32_t channels,
                 std::uint64_t block_size, std::uint32_t workers) override;

private:
    float feedback;                                // [-1, 1]
    float mix;                                     // [0, 1]
    std::vector<std::vector<float>> delay_lines;   // per channel, D samples (D >= 1)
    std::vector<std::uint64_t> write_positions;    // per channel, in [0, D)
};

// A fractional-sample feedback echo whose channels 0 and 1 are crossed in the output and in the
// feedback, so successive echoes alternate sides. Channels from 2 up (and a mono buffer) get an
// uncrossed echo. All channels share one write index, so it runs on the calling thread.
class PingPongDelayEffect final : public Effect {
public:
    PingPongDelayEffect(float delay_ms, float feedback, float mix, float sample_rate,
                        std::int32_t channels);
    PingPongDelayEffect(const PingPongDelayEffect&) = delete;
    PingPongDelayEffect& operator=(const PingPongDelayEffect&) = delete;
    ~PingPongDelayEffect() override = default;
    void process(float* data, std::uint64_t frames, std::int32_t channels,
                 std::uint64_t block_size, std::uint32_t workers) override;

private:
    float delay_samples;                           // at least 1, finite
    float feedback;                                // [-1, 1]
    float mix;                                     // [0, 1]
    std::vector<std::vector<float>> delay_lines;   // per channel, max(ceil(delay_samples) + 4, 8)
    std::uint64_t write_index = 0;
};

// "delay":
//   "delay_ms" (ms, default 150): rounded to whole samples, halves away from zero; 0, negative,
//     NaN or -inf give a one-sample line; +inf or a line too long for memory raise MemoryError.
//   "feedback" (factor, default 0.35): clamped to [-1, 1]; NaN gives 0.
//   "mix" (wet share, default 0.2): clamped to [0, 1]; NaN gives 0.
std::unique_ptr<Effect> build_delay(EffectSpec& spec, const EffectContext& context);

// "ping_pong_delay":
//   "delay_ms" (ms, default 180): fractional, at least 1 sample (NaN and -inf give 1 sample);
//     +inf or a line too long for memory raise MemoryError.
//   "feedback" (factor, default 0.55): clamped to [-1, 1]; NaN gives 0.
//   "mix" (wet share, default 0.3): clamped to [0, 1]; NaN gives 0.
std::unique_ptr<Effect> build_ping_pong_delay(EffectSpec& spec, const EffectContext& context);

}  // namespace kemra
