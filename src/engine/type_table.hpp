#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "engine/effect.hpp"
#include "engine/effect_spec.hpp"

namespace kemra {

// Reads a type's keys from the spec, in its documented order, then constructs the effect.
// Every key is read before any storage is requested, so a bad value leaves nothing half built.
using EffectBuilder = std::unique_ptr<Effect> (*)(EffectSpec& spec, const EffectContext& context);

struct EffectType {
    std::string_view name;
    EffectBuilder build;
};

// Every served type name, in table order.
std::span<const EffectType> effect_types();

// The builder for a type name compared byte for byte, or nullptr when the name is unknown.
EffectBuilder find_effect_builder(std::string_view name);

}  // namespace kemra
