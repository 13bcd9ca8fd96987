// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "engine/chain.hpp"

namespace kemra {

// Builds one effect from one element of the spec list. Must be called with the interpreter
// lock held: reading a spec may run Python code (dict(), a value's __float__ or __index__).
std::unique_ptr<Effect> make_effect(pybind11::handle spec, const EffectContext& context);

}  // namespace kemra
