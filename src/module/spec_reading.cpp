// SPDX-License-Identifier: BSD-3-Clause
#include "module/spec_reading.hpp"

#include <stdexcept>
#include <string>

#include "effects/registry.hpp"
#include "engine/effect_spec.hpp"
#include "memory/allocation.hpp"

namespace py = pybind11;

namespace kemra {
namespace {

// The dict's own membership test; an error raised while comparing keys propagates.
bool dict_contains(const py::dict& dict, const py::str& key) {
    const int found = PyDict_Contains(dict.ptr(), key.ptr());
    if (found < 0) {
        throw py::error_already_set();
    }
    return found == 1;
}

// A parameter source over a Python dict, converting values with the binding library's own
// float and int casters (implicit conversion on): None and str are refused, and "stages"
// refuses floats even when integral.
class DictSpec final : public EffectSpec {
public:
    explicit DictSpec(const py::dict& dict) : dict_(dict) {}

    float read_float(const char* key, float default_value) override {
        py::object value;
        return lookup(key, value) ? py::cast<float>(value) : default_value;
    }

    std::int32_t read_int(const char* key, std::int32_t default_value) override {
        py::object value;
        return lookup(key, value) ? py::cast<std::int32_t>(value) : default_value;
    }

private:
    bool lookup(const char* key, py::object& value) const {
        const py::str name(key);
        if (!dict_contains(dict_, name)) {
            return false;
        }
        value = dict_[name];
        return true;
    }

    const py::dict& dict_;
};

}  // namespace

std::unique_ptr<Effect> make_effect(py::handle spec, const EffectContext& context) {
    // A dict (or subclass) is used as it is; anything else goes through the built-in dict(),
    // whose exceptions propagate unchanged.
    const py::dict dict = py::reinterpret_borrow<py::object>(spec);

    const py::str type_key("type");
    if (!dict_contains(dict, type_key)) {
        throw std::runtime_error("Effect spec is missing the 'type' field.");
    }
    // str (as UTF-8), bytes and bytearray; anything else is the binding library's cast error.
    const std::string type = py::cast<std::string>(py::object(dict[type_key]));

    const EffectBuilder build = find_effect_builder(type);
    if (build == nullptr) {
        throw std::runtime_error("Unknown effect type: " + type);
    }
    DictSpec reader(dict);
    try {
        return build(reader, context);
    } catch (StateTooLarge& refused) {
        refused.prefix(type);
        throw;
    }
}

}  // namespace kemra
