// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <span>
#include <string_view>

#include "api.hpp"
#include "engine/effect_spec.hpp"

namespace kemra {

// A type's builder reads its keys in order, each with its default: the one place a default is
// stated. The Python reference table takes the defaults from python/kemra/chains/defaults.py,
// which scripts/make_defaults.py writes from these builders.
struct EffectType {
    std::string_view name;
    EffectBuilder build;
};

// Every served type name, in table order.
KEMRA_API std::span<const EffectType> effect_types();

// The builder for a type name compared byte for byte, or nullptr when the name is unknown.
KEMRA_API EffectBuilder find_effect_builder(std::string_view name);

}  // namespace kemra
