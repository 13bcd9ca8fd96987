// SPDX-License-Identifier: BSD-3-Clause
#include "module/spec_reading.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "module/interruptible.hpp"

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

using SampleArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// A sample value as a C-contiguous float32 array: anything NumPy makes an array of booleans,
// integers or floats of (converted as process_pipeline converts its input); anything else must
// be a single number (the float caster's rules and errors), which is one sample.
SampleArray as_sample_array(const char* key, const py::object& value) {
    const py::array array = py::module_::import("numpy").attr("asarray")(value);
    const char kind = array.dtype().kind();
    SampleArray samples;
    if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') {
        samples = SampleArray(array);
    } else {
        samples = SampleArray(std::vector<py::ssize_t>{1});
        samples.mutable_at(0) = py::cast<float>(value);
    }
    if (samples.ndim() > 2) {
        throw std::invalid_argument(std::string("'") + key + "' must be an array of shape (frames,) or "
                                    "(frames, channels), not one of " + std::to_string(samples.ndim()) +
                                    " dimensions");
    }
    return samples;
}

// A parameter source over a Python dict, converting values with the binding library's own
// float and int casters (implicit conversion on): None and str are refused, and "stages"
// refuses floats even when integral. A sample value comes with its rate under the key's name
// followed by "_rate" (an integer, in Hz), when the spec gives one.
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

    bool read_samples(const char* key, SampleBlock& block) override {
        py::object value;
        if (!lookup(key, value)) {
            return false;
        }
        // Copied out before anything else is read: the rate's conversion (or a later key's) may
        // run Python code that changes the array, and the effect is built from the samples with
        // the interpreter lock released.
        std::vector<float> owned;
        py::ssize_t frames = 0;
        py::ssize_t channels = 1;
        {
            const SampleArray samples = as_sample_array(key, value);
            if (samples.ndim() == 2 && samples.shape(1) > INT32_MAX) {
                throw std::invalid_argument(std::string("'") + key + "' has too many channels");
            }
            frames = samples.ndim() == 0 ? 1 : samples.shape(0);
            channels = samples.ndim() == 2 ? samples.shape(1) : 1;
            owned.assign(samples.data(), samples.data() + samples.size());
        }
        const std::string rate_key = std::string(key) + "_rate";
        py::object rate;
        block.sample_rate = lookup(rate_key.c_str(), rate) ? py::cast<std::int32_t>(rate) : 0;
        block.data = owned.data();
        block.frames = static_cast<std::uint64_t>(frames);
        block.channels = static_cast<std::int32_t>(channels);
        held_.push_back(std::move(owned));  // the block's storage, kept while the effect is built
        return true;
    }

    void build_unlocked(const std::function<void()>& work) override {
        const Unlocked unlocked;
        work();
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
    std::vector<std::vector<float>> held_;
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
