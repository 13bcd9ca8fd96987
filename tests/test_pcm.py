# SPDX-License-Identifier: BSD-3-Clause
"""Integer sample formats, which the file layer reads and writes as integers and converts itself:
value by value against libsndfile's own float conversion, and whole files processed through it."""

import numpy as np
import pytest
import soundfile

import _kemra_core
from _kemra_stream import dither_to_grid, float_to_pcm, float_to_wav_bytes, pcm_to_float, wav_bytes_to_float
from kemra.audio.io import AudioReader, output_format, pcm_writing
from kemra.runs.files import process_file
from kemra.levels.landing import Levelling
from kemra.levels.meters import Meter

SR = 48000
BITS = {"PCM_S8": 8, "PCM_U8": 8, "PCM_16": 16, "PCM_24": 24, "PCM_32": 32}
EXTENSIONS = {"WAV": "wav", "AIFF": "aiff", "FLAC": "flac", "W64": "w64", "RF64": "rf64", "CAF": "caf", "AU": "au"}
CASES = [(container, subtype) for container in EXTENSIONS for subtype in BITS
         if soundfile.check_format(container, subtype)]


def stereo(values):
    values = np.asarray(values)
    return values[:len(values) // 2 * 2].reshape(-1, 2)


def integer_table(bits):
    """Every value of 8 and 16 bits; of 24 and 32, both ends, around zero, a stride through the
    rest and (32) the values next to each power of two, where float32 rounds and ties. Left-justified
    in int16 or int32, as libsndfile hands them over."""
    rng = np.random.default_rng(bits)
    top = 1 << (bits - 1)
    if bits <= 16:
        values = np.arange(-top, top)
    else:
        parts = [np.arange(-top, -top + 3000), np.arange(-3000, 3000), np.arange(top - 3000, top),
                 rng.integers(-top, top, 30000)]
        if bits == 32:
            parts += [sign * (1 << p) + np.arange(-300, 300) for p in range(24, 31) for sign in (1, -1)]
        values = np.concatenate(parts)
    width = 16 if bits <= 16 else 32
    return stereo((values << (width - bits)).astype(f"int{width}"))


def float_table():
    """Samples where conversions part: ties at each depth's scale (2^7, 2^15, 2^23, 2^31),
    libsndfile's older 2^15 - 1 grid, tiny values (rounded at 32 bits before low bits are
    dropped), values next to and beyond full scale, infinities, NaN and denormals."""
    rng = np.random.default_rng(5)
    k = np.arange(-32768, 32768)
    one = np.float32(1.0)
    edges = [0.0, -0.0, 1.0, -1.0, np.nextafter(one, 0), -np.nextafter(one, 0), np.nextafter(one, 2),
             -np.nextafter(one, 2), 1.5, -1.5, 1e30, -1e30, np.inf, -np.inf, np.nan, 1e-45, -1e-45, 1e-39, -1e-39]
    parts = [edges, rng.uniform(-1, 1, 40000), rng.uniform(-2.0 ** -8, 2.0 ** -8, 20000),
             (np.arange(-128, 128) + 0.5) / 128, (k + 0.5) / 32768, (rng.integers(-2 ** 22, 2 ** 22, 20000) + 0.5) / 2 ** 23,
             (np.arange(-20000, 20000) + 0.5) * 2.0 ** -31, k / 32767, rng.uniform(-1.2, 1.2, 4000)]
    return stereo(np.concatenate(parts).astype(np.float32))


def cleaned(x):
    """What the file layer hands an integer format: NaN as 0, the rest clipped to full scale."""
    return np.clip(np.nan_to_num(x, nan=0.0, posinf=1.0, neginf=-1.0), -1.0, 1.0).astype(np.float32)


def write_as_libsndfile_converts(path, x, container, subtype):
    """The file libsndfile writes from the cleaned floats itself (doubles for 32 bits, which float32
    cannot reach). FLAC's conversion, and every container's at 32 bits, round to nearest at the
    file's depth; the others' round at 32 bits and drop the low bits, half a step low."""
    data = cleaned(x)
    soundfile.write(path, data.astype(np.float64) if subtype == "PCM_32" else data, SR, subtype=subtype,
                    format=container)


def write_rounded_at_depth(path, x, container, subtype):
    """The file every container gets: the cleaned samples rounded to nearest, ties to even, at the
    file's depth and saturated (+1.0 is the largest integer), handed to libsndfile as integers,
    which it writes as they are. 32 bits as libsndfile converts doubles, which is that rule too."""
    bits = BITS[subtype]
    if bits == 32:
        write_as_libsndfile_converts(path, x, container, subtype)
        return
    scale = 2.0 ** (bits - 1)
    values = np.clip(np.rint(cleaned(x).astype(np.float64) * scale), -scale, scale - 1).astype(np.int64)
    width = 16 if bits <= 16 else 32
    soundfile.write(path, (values << (width - bits)).astype(f"int{width}"), SR, subtype=subtype, format=container)


def bits_of(x):
    return np.ascontiguousarray(x, dtype=np.float32).view(np.int32)


@pytest.mark.parametrize(("container", "subtype"), CASES)
def test_integer_files_read_as_libsndfile_reads_them(tmp_path, container, subtype):
    path = tmp_path / f"table.{EXTENSIONS[container]}"
    soundfile.write(path, integer_table(BITS[subtype]), SR, subtype=subtype, format=container)
    theirs = soundfile.read(path, dtype="float32", always_2d=True)[0]
    with AudioReader(path) as reader:
        assert reader.integer_samples
        assert reader.packed_bytes == (BITS[subtype] // 8 if container in ("WAV", "W64", "RF64") else 0)
        chunks = []
        while len(chunk := reader.read(4099)):  # chunks that end mid-way through a lane group
            chunks.append(chunk.copy())
    assert np.array_equal(bits_of(np.concatenate(chunks)), bits_of(theirs))


@pytest.mark.parametrize(("container", "subtype"), CASES)
def test_integer_files_are_rounded_to_nearest_at_their_depth(tmp_path, container, subtype):
    """Every awkward float through the file layer into each integer format: the file of samples
    rounded to nearest (ties to even) at its depth, byte for byte, and the same counts. FLAC's and
    32-bit files are the ones libsndfile's own conversion writes."""
    x = float_table()
    ext = EXTENSIONS[container]
    source, target, reference = tmp_path / "in.wav", tmp_path / f"out.{ext}", tmp_path / f"reference.{ext}"
    soundfile.write(source, x, SR, subtype="FLOAT")
    write_rounded_at_depth(reference, x, container, subtype)
    if container == "FLAC" or subtype == "PCM_32":
        theirs = tmp_path / f"theirs.{ext}"
        write_as_libsndfile_converts(theirs, x, container, subtype)
        assert theirs.read_bytes() == reference.read_bytes()
    assert pcm_writing(output_format(target), subtype) is not None
    result = process_file(source, target, [], subtype=subtype, chunk_frames=4099)
    assert target.read_bytes() == reference.read_bytes()
    assert (result.output_nonfinite, result.clipped) == (np.count_nonzero(~np.isfinite(x)),
                                                         np.count_nonzero(np.isfinite(x) & (np.abs(x) > 1)))


@pytest.mark.parametrize("packed", [False, True], ids=["int32", "24-bit bytes"])
@pytest.mark.parametrize("length", [0, 1, 2, 3, 5, 7])
def test_short_chunks_convert_every_sample_and_nothing_beyond(length, packed):
    """Lengths below a lane group, and one beyond it, with a guard after the end of each output."""
    x = np.array([0.5, -2.0, np.nan, 0.25, np.inf, -0.75, 1.0], dtype=np.float32)[:length]
    expected = np.minimum(np.rint(cleaned(x).astype(np.float64) * 2.0 ** 31), 2 ** 31 - 1).astype(np.int64)
    floats = np.full(length + 4, 7.0, dtype=np.float32)
    if packed:
        # Rounded at the file's 24 bits, in the top three bytes.
        expected = np.minimum(np.rint(cleaned(x).astype(np.float64) * 2.0 ** 23), 2 ** 23 - 1).astype(np.int64) << 8
        out = np.full(3 * length + 4, 0xAB, dtype=np.uint8)
        counts = float_to_wav_bytes(x.copy(), out[:3 * length], 3)
        stored = out[:3 * length].reshape(-1, 3).astype(np.int64)
        assert np.array_equal(((stored[:, 0] << 8) | (stored[:, 1] << 16) | (stored[:, 2] << 24)).astype(np.int32),
                              expected.astype(np.int32))
        wav_bytes_to_float(out[:3 * length], floats[:length], 3)
    else:
        out = np.full(length + 4, 12345, dtype=np.int32)
        counts = float_to_pcm(x.copy(), out[:length], 32)
        assert np.array_equal(out[:length], expected)
        pcm_to_float(out[:length], floats[:length])
    assert counts == (np.count_nonzero(~np.isfinite(x)), np.count_nonzero(np.isfinite(x) & (abs(x) > 1)))
    assert np.array_equal(floats[:length], (expected / 2.0 ** 31).astype(np.float32))
    assert np.all(out[len(out) - 4:] == out[-1]) and out[-1] in (12345, 0xAB) and np.all(floats[length:] == 7.0)


def _bad(kind):
    f = np.zeros((8, 2), dtype=np.float32)
    i16 = np.zeros((8, 2), dtype=np.int16)
    frozen = np.zeros((8, 2), dtype=np.float32)
    frozen.flags.writeable = False
    shared = np.zeros(32, dtype=np.float32)
    packed = np.zeros(48, dtype=np.uint8)
    return {
        "short out": (float_to_pcm, (f, np.zeros((7, 2), dtype=np.int16), 16), ValueError),
        "float64 chunk": (float_to_pcm, (f.astype(np.float64), i16, 16), TypeError),
        "int8 out": (float_to_pcm, (f, np.zeros((8, 2), dtype=np.int8), 8), TypeError),
        "bits 12": (float_to_pcm, (f, i16, 12), ValueError),
        "read-only chunk": (float_to_pcm, (frozen, i16, 16), ValueError),
        "strided out": (float_to_pcm, (f, np.zeros((8, 4), dtype=np.int16)[:, ::2], 16), ValueError),
        "overlap": (float_to_pcm, (shared[:16].reshape(8, 2), shared[8:24].view(np.int32).reshape(8, 2), 32), ValueError),
        "long out": (pcm_to_float, (i16, np.zeros((9, 2), dtype=np.float32)), ValueError),
        "float samples": (pcm_to_float, (f, f.copy()), TypeError),
        "read-only out": (pcm_to_float, (i16, frozen), ValueError),
        "short bytes": (float_to_wav_bytes, (f, packed[:47], 3), ValueError),
        "bytes a sample 5": (float_to_wav_bytes, (f, np.zeros(80, dtype=np.uint8), 5), ValueError),
        "int16 for bytes": (wav_bytes_to_float, (np.zeros(24, dtype=np.int16), f, 3), TypeError),
        "bytes beyond out": (wav_bytes_to_float, (packed, f[:7], 3), ValueError),
        "dither 32 bits": (dither_to_grid, (f, 32, "tpdf", 0, 0, np.zeros(2, np.float32)), ValueError),
        "dither kind": (dither_to_grid, (f, 16, "rectangular", 0, 0, np.zeros(2, np.float32)), ValueError),
        "dither feedback": (dither_to_grid, (f, 16, "shaped", 0, 0, np.zeros(3, np.float32)), TypeError),
        "dither frozen feedback": (dither_to_grid, (f, 16, "shaped", 0, 0, frozen[0]), ValueError),
        "dither one row": (dither_to_grid, (f.reshape(-1), 16, "tpdf", 0, 0, np.zeros(2, np.float32)), TypeError),
    }[kind]


@pytest.mark.parametrize("kind", ["short out", "float64 chunk", "int8 out", "bits 12", "read-only chunk", "strided out",
                                  "overlap", "long out", "float samples", "read-only out", "short bytes",
                                  "bytes a sample 5", "int16 for bytes", "bytes beyond out", "dither 32 bits",
                                  "dither kind", "dither feedback", "dither frozen feedback", "dither one row"])
def test_conversions_refuse_buffers_they_would_overrun_or_misread(kind):
    function, args, error = _bad(kind)
    with pytest.raises(error):
        function(*args)


FILE_CASES = [("wav", "PCM_16"), ("wav", "PCM_24"), ("wav", "PCM_32"), ("wav", "PCM_U8"), ("aiff", "PCM_S8"),
              ("flac", "PCM_16"), ("flac", "PCM_24"), ("flac", "PCM_S8")]


@pytest.mark.parametrize(("ext", "subtype"), FILE_CASES)
def test_processed_integer_files_hold_the_samples_rounded_at_their_depth(tmp_path, ext, subtype):
    """Read, processed in chunks that straddle lane groups, clipped, measured and written: the
    file, the counts and the output's levels are those of the float path."""
    source, target, reference = tmp_path / f"in.{ext}", tmp_path / f"out.{ext}", tmp_path / f"reference.{ext}"
    rng = np.random.default_rng(3)
    soundfile.write(source, (0.9 * rng.uniform(-1, 1, (20011, 2))).astype(np.float32), SR, subtype=subtype)
    chain = [{"type": "highpass", "frequency_hz": 80}, {"type": "gain", "db": 4}]
    result = process_file(source, target, chain, chunk_frames=1001, levelling=Levelling(meter=True))
    whole = _kemra_core.process_pipeline(soundfile.read(source, dtype="float32", always_2d=True)[0], SR, chain)
    write_rounded_at_depth(reference, whole, output_format(target).format, subtype)
    assert result.subtype == subtype
    assert target.read_bytes() == reference.read_bytes()
    assert result.clipped == np.count_nonzero(np.abs(whole) > 1) > 0
    meter = Meter(SR, 2)
    for start in range(0, len(whole), 1001):  # in the chunks the file was written in
        meter.add(cleaned(whole[start:start + 1001]))
    assert result.output_levels == meter.levels()
