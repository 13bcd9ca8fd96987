// SPDX-License-Identifier: BSD-3-Clause
#include "module/spec_reading.hpp"

#include <algorithm>
#include <optional>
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
        throw std::invalid_argument(std::string("'") + key +
                                    "' must be an array of shape (frames,) or "
                                    "(frames, channels), not one of " +
                                    std::to_string(samples.ndim()) + " dimensions");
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

// The name Python gives the type of `value` ("float64", not "numpy.float64"), read without
// running Python code.
py::object type_name(const py::handle& value) {
    const std::string name = Py_TYPE(value.ptr())->tp_name;
    const std::size_t dot = name.rfind('.');
    return py::str(dot == std::string::npos ? name : name.substr(dot + 1));
}

// One problem of one spec, as check_specs reports it.
void note_problem(py::list& problems, std::size_t index, const py::object& type, const py::object& key,
                  const char* reason, const py::object& value_type) {
    py::dict problem;
    problem["index"] = py::int_(index);
    problem["type"] = type;
    problem["key"] = key;
    problem["reason"] = py::str(reason);
    problem["value_type"] = value_type;
    problems.append(std::move(problem));
}

// A parameter source that reads a dict as DictSpec does, with the same casters, but keeps what
// it finds instead of handing it on: each key the builder asks for, and each present value the
// builder could not have read. It answers every read with the builder's default and no samples,
// and asks the builder to stop once its keys are read, so that nothing is built and no value
// sizes any state.
class CheckingSpec final : public EffectSpec {
public:
    CheckingSpec(const py::dict& dict, std::size_t index, const py::object& type, py::list& problems)
        : dict_(dict), index_(index), type_(type), problems_(problems) {}

    float read_float(const char* key, float default_value) override {
        py::object value;
        if (lookup(key, value)) {
            try {
                (void)py::cast<float>(value);
            } catch (const py::cast_error&) {
                refuse(key, "not a number", value);
            }
        }
        return default_value;
    }

    std::int32_t read_int(const char* key, std::int32_t default_value) override {
        py::object value;
        if (lookup(key, value)) {
            read_integer(key, value);
        }
        return default_value;
    }

    bool read_samples(const char* key, SampleBlock&) override {
        const std::string rate_key = std::string(key) + "_rate";
        py::object value;
        const bool present = lookup(key, value);
        py::object rate;
        const bool rated = lookup(rate_key.c_str(), rate);  // a key of the type, read or not
        if (present) {
            try {
                (void)as_sample_array(key, value);
            } catch (const py::cast_error&) {
                refuse(key, "not a sample block", value);
            } catch (const std::invalid_argument&) {  // an array of more than two dimensions
                refuse(key, "not a sample block", value);
            }
            if (rated) {
                read_integer(rate_key.c_str(), rate);
            }
        }
        return false;
    }

    bool builds() const override { return false; }

    // Whether the builder asked for `key`.
    bool was_read(const std::string& key) const {
        return std::find(read_.begin(), read_.end(), key) != read_.end();
    }

private:
    bool lookup(const char* key, py::object& value) {
        read_.emplace_back(key);
        const py::str name(key);
        if (!dict_contains(dict_, name)) {
            return false;
        }
        value = dict_[name];
        return true;
    }

    void read_integer(const char* key, const py::object& value) {
        try {
            (void)py::cast<std::int32_t>(value);
        } catch (const py::cast_error&) {
            refuse(key, "not an integer", value);
        }
    }

    void refuse(const char* key, const char* reason, const py::object& value) {
        note_problem(problems_, index_, type_, py::str(key), reason, type_name(value));
    }

    const py::dict& dict_;
    std::size_t index_;
    py::object type_;
    py::list& problems_;
    std::vector<std::string> read_;
};

// dict(item), as the core reads a spec that is not a dict; nullopt when the built-in refuses it
// as a mapping (TypeError or ValueError), any other exception propagating.
std::optional<py::dict> copied_spec(const py::handle& item) {
    PyObject* copy = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), item.ptr());
    if (copy == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return std::nullopt;
        }
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::dict>(copy);
}

void check_spec(const py::dict& dict, std::size_t index, py::list& problems) {
    const py::str type_key("type");
    if (!dict_contains(dict, type_key)) {
        note_problem(problems, index, py::none(), py::none(), "missing type", py::none());
        return;
    }
    const py::object type_value = dict[type_key];
    std::string type;
    try {
        type = py::cast<std::string>(type_value);
    } catch (const py::cast_error&) {
        note_problem(problems, index, py::none(), type_key, "type not a string", type_name(type_value));
        return;
    }
    const EffectBuilder build = find_effect_builder(type);
    const py::object name = py::str(type);
    if (build == nullptr) {
        note_problem(problems, index, name, py::none(), "unknown type", py::none());
        return;
    }
    CheckingSpec reader(dict, index, name, problems);
    (void)build(reader, make_context(48000, 2));  // nullptr: the builder stops after its reads
    // The keys the builder never asked for, which the core would pass over.
    for (const auto& [key, value] : dict) {
        if (PyUnicode_Check(key.ptr())) {
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
            if (text == nullptr) {
                PyErr_Clear();  // not UTF-8 text: no key the builder reads
            } else {
                const std::string known(text, static_cast<std::size_t>(size));
                if (known == "type" || reader.was_read(known)) {
                    continue;
                }
            }
        }
        note_problem(problems, index, name, py::reinterpret_borrow<py::object>(key), "unknown key",
                     type_name(value));
    }
}

}  // namespace

py::list check_specs(const py::handle& specs) {
    // Copied first, the list and each spec: converting a value may run Python code that changes
    // or empties what the caller gave.
    PyObject* listed = PySequence_List(specs.ptr());
    if (listed == nullptr) {
        throw py::error_already_set();
    }
    const auto items = py::reinterpret_steal<py::list>(listed);
    std::vector<std::optional<py::dict>> copies;
    copies.reserve(items.size());
    for (const py::handle item : items) {
        copies.push_back(copied_spec(item));
    }
    py::list problems;
    for (std::size_t index = 0; index < copies.size(); ++index) {
        if (!copies[index].has_value()) {
            note_problem(problems, index, py::none(), py::none(), "not a mapping",
                         type_name(py::object(items[index])));
            continue;
        }
        check_spec(*copies[index], index, problems);
    }
    return problems;
}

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
