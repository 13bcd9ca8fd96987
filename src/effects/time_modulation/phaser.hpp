#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/effect.hpp"
#include "engine/effect_spec.hpp"

namespace kemra {

// Previous input and output of one first-order all-pass stage.
struct AllpassState {
    float x1 = 0.0f;
    float y1 = 0.0f;
};

// A chain of identical first-order all-pass stages whose break frequency one sine sweeps for all
// channels at once, with the chain's previous output fed back into its input and a dry/wet mix.
class PhaserEffect final : public Effect {
public:
    PhaserEffect(float rate_hz, float depth, float center_hz, float feedback, float mix,
                 std::int32_t stages, float sample_rate, std::int32_t channels);
    PhaserEffect(const PhaserEffect&) = delete;
    PhaserEffect& operator=(const PhaserEffect&) = delete;
    ~PhaserEffect() override = default;
    void process(float* data, std::uint64_t frames, std::int32_t channels,
                 std::uint64_t block_size, std::uint32_t workers) override;

private:
    float sample_rate;
    float rate_hz;                         // at least 0.01
    float depth;                           // [0, 1]
    float center_hz;                       // at least 80
    float feedback;                        // [-1, 1]
    float mix;                             // [0, 1]
    std::vector<AllpassState> stage_states;  // channel c's stages at [c * stages, (c + 1) * stages)
    std::vector<float> feedback_states;    // per channel, the chain's last output
    std::int32_t stages;                   // at least 1
    std::uint64_t frame_counter = 0;
};

// "phaser":
//   "rate_hz" (Hz, default 0.35): at least 0.01; NaN and +inf give 0.01.
//   "depth" (0 to 1, default 0.75): clamped to [0, 1]; NaN gives 0. The break frequency sweeps
//     from 0.35 x centre to (0.35 + 1.65 x depth) x centre, held within [80 Hz, 0.45 x sr].
//   "center_hz" (Hz, default 900): at least 80; NaN gives 80, +inf holds the sweep at 0.45 x sr.
//   "feedback" (factor, default 0.2): clamped to [-1, 1]; NaN gives 0.
//   "mix" (wet share, default 0.5): clamped to [0, 1]; NaN gives 0.
//   "stages" (integer, default 4): at least 1; a count too large for memory raises MemoryError.
std::unique_ptr<Effect> build_phaser(EffectSpec& spec, const EffectContext& context);

}  // namespace kemra
