/*
 * Maps spec type names to builder functions in one constant array. effect_types exposes the whole
 * table in order. find_effect_builder scans it linearly by exact byte comparison and returns the
 * first match, or nullptr.
 */
#include "engine/type_table.hpp"

#include <array>

#include "effects/level_tone_stereo/level.hpp"
#include "effects/time_modulation/delay.hpp"
#include "effects/time_modulation/modulated_delay.hpp"
#include "effects/time_modulation/phaser.hpp"
#include "effects/time_modulation/rotary_speaker.hpp"
#include "effects/time_modulation/tremolo_auto_pan.hpp"

namespace kemra {
namespace {

// The one place that maps spec type names to builders.
constexpr std::array kEffectTypes{
    // Level and waveshaping.
    EffectType{"gain", &build_gain},
    EffectType{"clip", &build_clip},
    EffectType{"distortion", &build_distortion},

    // Filters, equalisation and stereo placement.

    // Dynamics.

    // Time and modulation.
    EffectType{"delay", &build_delay},
    EffectType{"ping_pong_delay", &build_ping_pong_delay},
    EffectType{"chorus", &build_chorus},
    EffectType{"flanger", &build_flanger},
    EffectType{"vibrato", &build_vibrato},
    EffectType{"tremolo", &build_tremolo},
    EffectType{"auto_pan", &build_auto_pan},
    EffectType{"phaser", &build_phaser},
    EffectType{"rotary_speaker", &build_rotary_speaker},
};

}  // namespace

// The span views a static array, so it stays valid for the whole program.
std::span<const EffectType> effect_types() {
    return kEffectTypes;
}

EffectBuilder find_effect_builder(std::string_view name) {
    // If two entries shared a name, the earlier one would win.
    for (const EffectType& type : kEffectTypes) {
        if (type.name == name) {
            return type.build;
        }
    }
    return nullptr;
}

}  // namespace kemra
