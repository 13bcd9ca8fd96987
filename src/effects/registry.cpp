// SPDX-License-Identifier: BSD-3-Clause
#include "effects/registry.hpp"

#include <array>

#include "effects/dynamics/compressor.hpp"
#include "effects/dynamics/deesser.hpp"
#include "effects/dynamics/expander_gate.hpp"
#include "effects/dynamics/limiter.hpp"
#include "effects/dynamics/transient_shaper.hpp"
#include "effects/dynamics/true_peak_limiter.hpp"
#include "effects/level_tone_stereo/bitcrush.hpp"
#include "effects/level_tone_stereo/dynamic_eq.hpp"
#include "effects/level_tone_stereo/filter.hpp"
#include "effects/level_tone_stereo/invert.hpp"
#include "effects/level_tone_stereo/level.hpp"
#include "effects/level_tone_stereo/stereo.hpp"
#include "effects/rooms/convolution.hpp"
#include "effects/rooms/reverb.hpp"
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
    EffectType{"invert", &build_invert},
    EffectType{"bitcrush", &build_bitcrush},

    // Filters, equalisation and stereo placement.
    EffectType{"lowpass", &build_lowpass},
    EffectType{"highpass", &build_highpass},
    EffectType{"bandpass", &build_bandpass},
    EffectType{"notch", &build_notch},
    EffectType{"peak_eq", &build_peak_eq},
    EffectType{"low_shelf", &build_low_shelf},
    EffectType{"high_shelf", &build_high_shelf},
    EffectType{"dynamic_eq", &build_dynamic_eq},
    EffectType{"pan", &build_pan},
    EffectType{"stereo_width", &build_stereo_width},

    // Dynamics.
    EffectType{"compressor", &build_compressor},
    EffectType{"upward_compression", &build_upward_compression},
    EffectType{"limiter", &build_limiter},
    EffectType{"true_peak_limiter", &build_true_peak_limiter},
    EffectType{"expander", &build_expander},
    EffectType{"noise_gate", &build_noise_gate},
    EffectType{"deesser", &build_deesser},
    EffectType{"transient_shaper", &build_transient_shaper},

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

    // Rooms.
    EffectType{"convolution", &build_convolution},
    EffectType{"reverb", &build_reverb},
};

}  // namespace

// The span views the file-scope constexpr array, which has static storage duration, so callers may
// keep it for the life of the program; its order is the table's grouping of level, filters and
// stereo, dynamics, time and modulation, then rooms.
std::span<const EffectType> effect_types() {
    return kEffectTypes;
}

EffectBuilder find_effect_builder(std::string_view name) {
    // A linear scan over the 34 entries: cheap enough for a lookup made when a chain is built, and
    // it needs no second index that could drift from the table.
    for (const EffectType& type : kEffectTypes) {
        // std::string_view equality compares length and then bytes, so the match is case-sensitive
        // and exact: "Reverb" or "reverb " finds nothing. The first match wins, and every name in
        // the table is distinct.
        if (type.name == name) {
            return type.build;
        }
    }
    // Callers must test for nullptr before calling the builder; an unknown type name yields no
    // builder rather than an exception.
    return nullptr;
}

}  // namespace kemra
