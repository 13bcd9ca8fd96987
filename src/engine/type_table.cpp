#include "engine/type_table.hpp"

#include <array>

#include "effects/level_tone_stereo/level.hpp"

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
};

}  // namespace

std::span<const EffectType> effect_types() {
    return kEffectTypes;
}

EffectBuilder find_effect_builder(std::string_view name) {
    for (const EffectType& type : kEffectTypes) {
        if (type.name == name) {
            return type.build;
        }
    }
    return nullptr;
}

}  // namespace kemra
