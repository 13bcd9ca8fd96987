// SPDX-License-Identifier: BSD-3-Clause
// The bindings of the file layer's integer sample conversions (dsp/pcm_conversion.hpp, where the
// rules are): the arrays' checks, and the interpreter lock let go around a long conversion.
#include "module/pcm_conversion.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "module/interruptible.hpp"

#include "dsp/dither.hpp"
#include "dsp/pcm_conversion.hpp"
#include "engine/cost_window.hpp"

namespace py = pybind11;

namespace kemra {
namespace {

// Below this many samples a conversion keeps the interpreter lock: handing it over costs more
// than the conversion.
constexpr std::size_t kUnlockedFrom = std::size_t{1} << 14;

// A match by dtype: a float or int64 array does not pass.
bool is_int16(const py::array& a) {
    return py::isinstance<py::array_t<std::int16_t>>(a);
}

bool is_int32(const py::array& a) {
    return py::isinstance<py::array_t<std::int32_t>>(a);
}

// Both arrays must be C-contiguous with identical shapes, the target must be writeable, and the
// two buffers must not overlap.
void check_pair(const py::array& from, const py::array& to, const char* from_name, const char* to_name) {
    if (!(from.flags() & py::array::c_style) || !(to.flags() & py::array::c_style)) {
        throw py::value_error(std::string(from_name) + " and " + to_name + " must be C-contiguous.");
    }
    if (!to.writeable()) {
        throw py::value_error(std::string(to_name) + " is read-only.");
    }
    bool same = from.ndim() == to.ndim();
    for (py::ssize_t d = 0; same && d < from.ndim(); ++d) {
        same = from.shape(d) == to.shape(d);
    }
    if (!same) {
        throw py::value_error(std::string(from_name) + " and " + to_name + " must have the same shape.");
    }
    const auto* a = static_cast<const char*>(from.data());
    const auto* b = static_cast<const char*>(to.data());
    // Half-open byte ranges overlap when each starts before the other ends: a at 100 with 8 bytes
    // and b at 104 with 8 bytes overlap (100 < 112 and 104 < 108). An empty array never overlaps.
    if (from.nbytes() != 0 && to.nbytes() != 0 && a < b + to.nbytes() && b < a + from.nbytes()) {
        throw py::value_error(std::string(from_name) + " and " + to_name + " must not share memory.");
    }
}

void pcm_to_float(const py::array& samples, py::array out) {
    if (!is_int16(samples) && !is_int32(samples)) {
        throw py::type_error("samples must be an int16 or int32 array.");
    }
    if (!py::isinstance<py::array_t<float>>(out)) {
        throw py::type_error("out must be a float32 array.");
    }
    check_pair(samples, out, "samples", "out");
    // Element count, not bytes; it selects both the loop length and whether the lock is released.
    const auto count = static_cast<std::size_t>(samples.size());
    const void* source = samples.data();
    auto* target = static_cast<float*>(out.mutable_data());
    // Held in an optional so the lock is released only from 16384 samples up; it is taken back
    // when the function returns, after the conversion.
    std::optional<Unlocked> unlocked;
    if (count >= kUnlockedFrom) {
        unlocked.emplace();
    }
    // The sample width is chosen by item size: 2 bytes means int16, otherwise int32.
    const bool narrow = samples.itemsize() == 2;
    in_cost_window([&] {
        if (narrow) {
            dsp::pcm_to_float(static_cast<const std::int16_t*>(source), target, count);
        } else {
            dsp::pcm_to_float(static_cast<const std::int32_t*>(source), target, count);
        }
    });
}

py::tuple float_to_pcm(py::array chunk, py::array out, int bits) {
    if (!py::isinstance<py::array_t<float>>(chunk)) {
        throw py::type_error("chunk must be a float32 array.");
    }
    if (!is_int16(out) && !is_int32(out)) {
        throw py::type_error("out must be an int16 or int32 array.");
    }
    // 32 is accepted here, unlike in dither_to_grid.
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        throw py::value_error("bits must be 8, 16, 24 or 32, not " + std::to_string(bits) + ".");
    }
    check_pair(chunk, out, "chunk", "out");
    // Clipped samples are written back into chunk, so it must be writeable as well as out.
    if (!chunk.writeable()) {
        throw py::value_error("chunk is read-only (its clipped samples are written back).");
    }
    const auto count = static_cast<std::size_t>(chunk.size());
    auto* source = static_cast<float*>(chunk.mutable_data());
    void* target = out.mutable_data();
    const bool narrow = out.itemsize() == 2;
    dsp::PcmTally tally;
    {
        std::optional<Unlocked> unlocked;
        if (count >= kUnlockedFrom) {
            unlocked.emplace();
        }
        in_cost_window([&] {
            tally = narrow ? dsp::float_to_pcm(source, static_cast<std::int16_t*>(target), count, bits)
                           : dsp::float_to_pcm(source, static_cast<std::int32_t*>(target), count, bits);
        });
    }
    return py::make_tuple(tally.nonfinite, tally.clipped);
}

// packed is the uint8 side and samples the float32 side, whichever one is the source: 1000 samples
// at 3 bytes need exactly 3000 bytes.
void check_packed(const py::array& packed, const py::array& samples, int sample_bytes,
                  const char* packed_name) {
    // 1 to 4 bytes covers 8- to 32-bit samples.
    if (sample_bytes < 1 || sample_bytes > 4) {
        throw py::value_error("sample_bytes must be 1 to 4, not " + std::to_string(sample_bytes) + ".");
    }
    if (!py::isinstance<py::array_t<std::uint8_t>>(packed) || packed.ndim() != 1 ||
        !(packed.flags() & py::array::c_style)) {
        throw py::type_error(std::string(packed_name) + " must be a contiguous one-dimensional uint8 array.");
    }
    if (!(samples.flags() & py::array::c_style)) {
        throw py::value_error("The float32 samples must be C-contiguous.");
    }
    if (packed.size() != samples.size() * sample_bytes) {
        throw py::value_error(std::string(packed_name) + " must hold sample_bytes bytes for every sample.");
    }
    const auto* a = static_cast<const char*>(packed.data());
    const auto* b = static_cast<const char*>(samples.data());
    // The same half-open overlap test as in check_pair.
    if (packed.nbytes() != 0 && samples.nbytes() != 0 && a < b + samples.nbytes() &&
        b < a + packed.nbytes()) {
        throw py::value_error("The packed and float32 samples must not share memory.");
    }
}

void wav_bytes_to_float(const py::array& data, py::array out, int sample_bytes) {
    if (!py::isinstance<py::array_t<float>>(out)) {
        throw py::type_error("out must be a float32 array.");
    }
    if (!out.writeable()) {
        throw py::value_error("out is read-only.");
    }
    // check_packed also checks that out is C-contiguous and that its size matches data.
    check_packed(data, out, sample_bytes, "data");
    const auto count = static_cast<std::size_t>(out.size());
    const auto* source = static_cast<const std::uint8_t*>(data.data());
    auto* target = static_cast<float*>(out.mutable_data());
    std::optional<Unlocked> unlocked;
    if (count >= kUnlockedFrom) {
        unlocked.emplace();
    }
    in_cost_window([&] { dsp::packed_to_float(source, target, count, sample_bytes); });
}

py::tuple float_to_wav_bytes(py::array chunk, py::array out, int sample_bytes) {
    if (!py::isinstance<py::array_t<float>>(chunk)) {
        throw py::type_error("chunk must be a float32 array.");
    }
    // Both are written: out with the packed bytes, chunk with its clipped samples.
    if (!chunk.writeable() || !out.writeable()) {
        throw py::value_error("chunk (whose clipped samples are written back) and out must be writeable.");
    }
    // The arguments are swapped relative to wav_bytes_to_float, because here out is the packed
    // side.
    check_packed(out, chunk, sample_bytes, "out");
    const auto count = static_cast<std::size_t>(chunk.size());
    auto* source = static_cast<float*>(chunk.mutable_data());
    auto* target = static_cast<std::uint8_t*>(out.mutable_data());
    dsp::PcmTally tally;
    {
        std::optional<Unlocked> unlocked;
        if (count >= kUnlockedFrom) {
            unlocked.emplace();
        }
        in_cost_window([&] { tally = dsp::float_to_packed(source, target, count, sample_bytes); });
    }
    return py::make_tuple(tally.nonfinite, tally.clipped);
}

// Accepts only these exact lowercase names; anything else is a ValueError naming the value given.
dsp::DitherKind dither_kind(const std::string& name) {
    if (name == "none") {
        return dsp::DitherKind::kNone;
    }
    if (name == "tpdf") {
        return dsp::DitherKind::kTpdf;
    }
    if (name == "shaped") {
        return dsp::DitherKind::kShaped;
    }
    throw py::value_error("dither must be 'none', 'tpdf' or 'shaped', not '" + name + "'.");
}

py::tuple dither_to_grid(py::array chunk, int bits, const std::string& kind, std::uint64_t seed,
                         std::uint64_t first_frame, py::array feedback) {
    // Everything is read and checked before the lock is let go; the filter's state is copied in,
    // and out only when the conversion has finished.
    const dsp::DitherKind mode = dither_kind(kind);
    // 32 is refused here even though float_to_pcm accepts it.
    if (bits != 8 && bits != 16 && bits != 24) {
        throw py::value_error("bits must be 8, 16 or 24 for dither, not " + std::to_string(bits) + ".");
    }
    if (!py::isinstance<py::array_t<float>>(chunk) || chunk.ndim() != 2 ||
        !(chunk.flags() & py::array::c_style)) {
        throw py::type_error("chunk must be a C-contiguous float32 array of (frames, channels).");
    }
    if (!chunk.writeable()) {
        throw py::value_error("chunk is read-only (it is rounded in place).");
    }
    const auto frames = static_cast<std::size_t>(chunk.shape(0));
    const auto channels = static_cast<std::size_t>(chunk.shape(1));
    // One float32 value per channel, which is the filter state carried between chunks.
    if (!py::isinstance<py::array_t<float>>(feedback) || feedback.ndim() != 1 ||
        static_cast<std::size_t>(feedback.shape(0)) != channels || !(feedback.flags() & py::array::c_style)) {
        throw py::type_error("feedback must be a contiguous float32 array of one value a channel.");
    }
    if (!feedback.writeable()) {
        throw py::value_error("feedback is read-only (it carries the shaping from chunk to chunk).");
    }
    const auto* state = static_cast<const float*>(feedback.data());
    // A private copy that the unlocked code writes, so feedback itself is not touched while the
    // lock is released.
    std::vector<float> carried(state, state + channels);
    auto* samples = static_cast<float*>(chunk.mutable_data());
    dsp::PcmTally tally;
    {
        std::optional<Unlocked> unlocked;
        // The unlock threshold counts samples, here frames times channels.
        if (frames * channels >= kUnlockedFrom) {
            unlocked.emplace();
        }
        in_cost_window([&] {
            tally =
                dsp::dither_to_grid(samples, frames, channels, bits, mode, seed, first_frame, carried.data());
        });
    }
    // Written back only after the conversion, with the lock held again; if the conversion throws,
    // feedback keeps its old values.
    std::copy(carried.begin(), carried.end(), static_cast<float*>(feedback.mutable_data()));
    return py::make_tuple(tally.nonfinite, tally.clipped);
}

}  // namespace

// Registers the five conversion functions, with their docstrings, on `module`.
void bind_pcm_conversion(py::module_& module) {
    module.def("pcm_to_float", &pcm_to_float, py::arg("samples"), py::arg("out"),
               "Integer samples (int16, or int32 for anything wider than 16 bits, as libsndfile "
               "delivers them) into out (float32, the same shape): value / 2^15 or / 2^31.");
    module.def("float_to_pcm", &float_to_pcm, py::arg("chunk"), py::arg("out"), py::arg("bits"),
               "float32 samples into out (int16 or int32, the same shape) for libsndfile to write. "
               "NaN becomes 0, infinities and samples beyond full scale -1 or +1, also in chunk "
               "itself; then each is rounded at `bits` bits (full scale 2^(bits-1), ties to even, "
               "saturated) and moved into out's width, low bits dropped or zeros appended. "
               "Returns (non-finite samples, finite samples clipped).");
    module.def("wav_bytes_to_float", &wav_bytes_to_float, py::arg("data"), py::arg("out"),
               py::arg("sample_bytes"),
               "Samples packed as a little-endian WAV, W64 or RF64 file holds them (data: uint8, "
               "sample_bytes bytes each, 8-bit ones unsigned) into out (float32): the floats "
               "pcm_to_float gives for the same samples.");
    module.def("float_to_wav_bytes", &float_to_wav_bytes, py::arg("chunk"), py::arg("out"),
               py::arg("sample_bytes"),
               "float32 samples packed into out (uint8, sample_bytes bytes each) as a little-endian "
               "WAV, W64 or RF64 file holds them: float_to_pcm's samples at 8 * sample_bytes bits. "
               "Returns (non-finite samples, finite samples clipped).");
    module.def("dither_to_grid", &dither_to_grid, py::arg("chunk"), py::arg("bits"), py::arg("kind"),
               py::arg("seed"), py::arg("first_frame"), py::arg("feedback"),
               "Dithers float32 samples (frames, channels) in place onto the grid of a `bits`-bit "
               "file (8, 16 or 24): cleaned as float_to_pcm cleans, `kind` noise ('none', 'tpdf', "
               "'shaped') added, rounded to nearest (ties to even) and saturated, so that "
               "float_to_pcm and float_to_wav_bytes then write exactly those integers. The noise is "
               "a function of seed, first_frame + the frame's row and the channel only; feedback "
               "(float32, one value a channel, zeros at the start of a file) carries the shaping "
               "filter from chunk to chunk. Returns (non-finite samples, finite samples clipped).");
}

}  // namespace kemra
