// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "engine/chain.hpp"

namespace kemra {

// Builds one effect from one element of the spec list. Must be called with the interpreter
// lock held: reading a spec may run Python code (dict(), a value's __float__ or __index__).
std::unique_ptr<Effect> make_effect(pybind11::handle spec, const EffectContext& context);

// Reads every spec of `specs` (any iterable) as make_effect would, through each type's own
// builder, but builds nothing: a list of what is wrong, one dict per problem, in the order the
// builders read: {"index": the spec's position, "type": its type name (None when it has none
// that is a name), "key": the key at fault (None for the spec as a whole), "reason": one of
// "not a mapping", "missing type", "type not a string", "unknown type", "not a number",
// "not an integer", "not a sample block", "unknown key", "value_type": the Python type name of
// the value at fault (None for a missing type)}. The list and every spec are copied first.
pybind11::list check_specs(const pybind11::handle& specs);

}  // namespace kemra
