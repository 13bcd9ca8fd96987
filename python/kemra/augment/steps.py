# SPDX-License-Identifier: BSD-3-Clause
"""The augmentation steps that are not effect types of the core: their keys, how each draws its
concrete values from a generator, and how it applies them.

Every step is split in two. `draw` turns the recipe's values (already drawn from their
distributions) and the item's generator into a record of plain JSON values, naming everything the
step needs (a file, an offset, a seed); `apply` does the work from that record alone. A call of a
recipe is its draw followed by its replay, so a record replays to the same bits by construction.

`polarity` and `impulse_response` run in the core (as "invert" and "convolution"), batched with
the effect types around them into one `process_pipeline` call.
"""

from __future__ import annotations

# Imported where used: libsndfile, libsoxr, PyAV and python-stretch load only for the steps that
# read files, change rates, stretch or encode.

import functools
import math
import os
import threading
from collections import OrderedDict
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np

from ..errors import AudioError

if TYPE_CHECKING:
    import numpy.typing as npt

    Audio = npt.NDArray[np.float32]

__all__ = ["Key", "StepType", "STEPS", "Sources", "stretched_frames", "RecipeError"]

# Up to this much decoded impulse-response and noise audio is kept in memory between items.
CACHE_BYTES = 512 << 20


class RecipeError(ValueError):
    """A recipe, or a record of applied parameters, that cannot be used as written; the message
    names the step and the key."""


class Key(NamedTuple):
    """One key of a step: its default (None: required), range and kind."""

    name: str
    default: Any
    description: str
    minimum: float | None = None
    maximum: float | None = None
    integer: bool = False
    frequency: bool = False  # a design frequency: at least 5 Hz, at most 0.499 x the sample rate
    words: tuple[str, ...] | None = None  # a text key: the words it takes (empty: any text, a path)
    unit: str = ""

    @property
    def text(self) -> bool:
        return self.words is not None

    def range_text(self) -> str:
        if self.words:
            return "one of " + ", ".join(self.words)
        if self.words is not None:
            return "text"
        if self.frequency:
            return "5 Hz to 0.499 x sample rate"
        low, high = self.minimum, self.maximum
        if low is not None and high is not None:
            return f"{low:g} to {high:g}"
        if low is not None:
            return f"at least {low:g}"
        if high is not None:
            return f"at most {high:g}"
        return "any finite number"


def stretched_frames(frames: int, rate: float) -> int:
    """The length of `frames` frames played `rate` times as fast: frames / rate, rounded half up."""
    return int(math.floor(frames / rate + 0.5))


# ---------------------------------------------------------------------------------------------
# Files of impulse responses and noise


class Sources:
    """The audio files of the folders a recipe draws from, listed once and decoded once (converted
    to the rate asked for), shared by every thread that runs the recipe.

    A folder's list is its audio files, found recursively and sorted by their path relative to the
    folder, so that the same folder gives the same draws on every machine."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._lists: dict[str, list[str]] = {}
        self._checked: set[str] = set()
        self._audio: OrderedDict[tuple[str, str, int], Audio] = OrderedDict()
        self._bytes = 0

    def check_folder(self, folder: str, what: str) -> None:
        """Raises RecipeError unless `folder` holds audio files whose headers can all be read;
        each folder is checked once."""
        with self._lock:
            if folder in self._checked:
                return
        for name in self.files(folder, what):
            _read_header(os.path.join(folder, name), what)
        with self._lock:
            self._checked.add(folder)

    def files(self, folder: str, what: str) -> list[str]:
        with self._lock:
            found = self._lists.get(folder)
        if found is not None:
            return found
        found = _list_audio(folder, what)
        with self._lock:
            self._lists[folder] = found
        return found

    def audio(self, folder: str, name: str, sample_rate: int) -> Audio:
        """The file `name` of `folder` as float32 (frames, channels) at `sample_rate`; read-only."""
        key = (folder, name, sample_rate)
        with self._lock:
            held = self._audio.get(key)
            if held is not None:
                self._audio.move_to_end(key)
                return held
        data = _read_at(os.path.join(folder, name), sample_rate)
        data.setflags(write=False)
        with self._lock:
            if key not in self._audio:
                self._audio[key] = data
                self._bytes += data.nbytes
                while self._bytes > CACHE_BYTES and len(self._audio) > 1:
                    _, dropped = self._audio.popitem(last=False)
                    self._bytes -= dropped.nbytes
            return self._audio[key]


def _list_audio(folder: str, what: str) -> list[str]:
    from ..audio.io import is_audio_file

    if not os.path.isdir(folder):
        raise RecipeError(f"{what}: folder {folder!r} " + ("is not a folder" if os.path.exists(folder)
                                                           else "does not exist"))
    names: list[str] = []
    for root, dirs, files in os.walk(folder):
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        for name in files:
            path = Path(root, name)
            if is_audio_file(path):
                names.append(path.relative_to(folder).as_posix())
    if not names:
        raise RecipeError(f"{what}: folder {folder!r} holds no audio files")
    return sorted(names)


def _read_header(path: str, what: str) -> None:
    from ..audio.decoded import open_reader

    try:
        with open_reader(path):
            pass
    except AudioError as exc:
        raise RecipeError(f"{what}: {exc}") from None


def _read_at(path: str, sample_rate: int) -> Audio:
    from ..audio.decoded import open_reader
    from ..audio.rates import resample_whole

    try:
        with open_reader(path) as reader:
            pieces = []
            while len(chunk := reader.read(1 << 16)):
                pieces.append(chunk.copy())
            rate, channels = reader.sample_rate, reader.channels
    except AudioError as exc:
        raise RecipeError(str(exc)) from None
    data = np.concatenate(pieces) if pieces else np.zeros((0, channels), dtype=np.float32)
    if rate != sample_rate:
        data = resample_whole(data, rate, sample_rate)
    return np.ascontiguousarray(data, dtype=np.float32)


# ---------------------------------------------------------------------------------------------
# The steps


class StepType(NamedTuple):
    name: str
    description: str
    keys: tuple[Key, ...]
    # (values drawn from the recipe's distributions, generator, frames, sample rate, sources)
    #   -> the record of the step (without "type"), all plain JSON values
    draw: Callable[[dict[str, Any], np.random.Generator, int, int, Sources], dict[str, Any]]
    # (record, audio, sample rate, sources) -> new audio; None for steps that run in the core
    apply: Callable[[Mapping[str, Any], Audio, int, Sources], Audio] | None
    # (record, sample rate, sources) -> the core spec, for steps that run in the core
    spec: Callable[[Mapping[str, Any], int, int, Sources], dict[str, Any]] | None = None
    needs: str | None = None  # an effect type of the core the step runs as
    # (record, frames, channels, sample rate, sources) -> the step as `_kemra_stream.run_plans`
    # runs it, () where it changes nothing, None where it can only be applied here
    plan: Callable[[Mapping[str, Any], int, int, int, Sources], tuple[Any, ...] | None] | None = None
    # What `draw` adds to the record beside the keys (a file, a place, a seed), as keys whose
    # ranges a replayed record is checked against.
    drawn: tuple[Key, ...] = ()
    module: str | None = None  # a package the step needs, by the name it is imported as
    # (the values each key may take, sample rate) -> raises RecipeError where the step cannot run
    # at that rate whatever it draws
    at_rate: Callable[[Mapping[str, tuple[Any, ...]], int], None] | None = None

    def key(self, name: str) -> Key | None:
        return next((k for k in self.keys if k.name == name), None)


def _as_drawn(values: dict[str, Any], rng: np.random.Generator, frames: int, sample_rate: int,
              sources: Sources) -> dict[str, Any]:
    return dict(values)


# --- polarity


def _polarity_spec(record: Mapping[str, Any], sample_rate: int, channels: int, sources: Sources) -> dict[str, Any]:
    return {"type": "invert"}


# --- time_mask


def _time_mask_draw(values: dict[str, Any], rng: np.random.Generator, frames: int, sample_rate: int,
                    sources: Sources) -> dict[str, Any]:
    length = min(frames, int(round(values["length_ms"] * sample_rate / 1000.0)))
    start = int(rng.integers(0, frames - length + 1))
    fade = min(length // 2, int(round(values["fade_ms"] * sample_rate / 1000.0)))
    return {"length_ms": values["length_ms"], "fade_ms": values["fade_ms"], "start_frame": start,
            "frames": length, "fade_frames": fade}


def _ramp(fade: int) -> Audio:
    """`fade` levels from just below 1 down to 0."""
    return np.linspace(1.0, 0.0, fade + 1, dtype=np.float32)[1:]


# A recipe's masks have a handful of fade lengths: their ramps (read-only, shared by every
# thread) are made once, up to this length.
_CACHED_FADE = 1 << 13


@functools.lru_cache(maxsize=64)
def _fade_ramp(fade: int) -> Audio:
    ramp = _ramp(fade)
    ramp.setflags(write=False)
    return ramp


def _mask_window(record: Mapping[str, Any], frames: int) -> tuple[int, int, Audio] | None:
    """Where a mask lies in a clip of `frames` frames, and its fade's levels; None if nowhere."""
    start, length, fade = (_whole(record, k) for k in ("start_frame", "frames", "fade_frames"))
    end = min(frames, start + length)
    if start >= end:
        return None
    fade = min(fade, (end - start) // 2)
    levels = (_fade_ramp(fade) if fade <= _CACHED_FADE else _ramp(fade)) if fade > 0 else _NO_FADE
    return start, end, levels


_NO_FADE = np.zeros(0, dtype=np.float32)


def _time_mask_apply(record: Mapping[str, Any], audio: Audio, sample_rate: int, sources: Sources) -> Audio:
    out = audio.copy()
    where = _mask_window(record, len(out))
    if where is None:
        return out
    start, end, levels = where
    window = np.zeros(end - start, dtype=np.float32)
    fade = len(levels)
    if fade:
        # The level goes down to silence over `fade` frames and comes back over as many.
        window[:fade] = levels
        window[len(window) - fade:] = levels[::-1]
    out[start:end] *= window[:, None]
    return out


def _time_mask_plan(record: Mapping[str, Any], frames: int, channels: int, sample_rate: int,
                    sources: Sources) -> tuple[Any, ...]:
    where = _mask_window(record, frames)
    return () if where is None else ("mask", *where)


# --- resample


def _resample_apply(record: Mapping[str, Any], audio: Audio, sample_rate: int, sources: Sources) -> Audio:
    import soxr  # type: ignore[import-untyped, unused-ignore]

    rate, quality = _whole(record, "rate_hz"), str(record["quality"])
    if rate == sample_rate or not len(audio):
        return audio.copy()
    down = soxr.resample(audio, sample_rate, rate, quality=quality)
    back = np.asarray(soxr.resample(down, rate, sample_rate, quality=quality), dtype=np.float32)
    out = np.zeros_like(audio)
    count = min(len(out), len(back))
    out[:count] = back[:count]
    return out


# --- pitch_shift and time_stretch


STRETCH_MISSING = "pitch_shift and time_stretch need the python-stretch package: pip install 'kemra-core[augment]'"


def _stretcher(channels: int, sample_rate: int, seed: int) -> Any:
    try:
        from python_stretch import Signalsmith  # type: ignore[import-untyped, import-not-found, unused-ignore]
    except ImportError:
        raise RecipeError(STRETCH_MISSING) from None
    stretch = Signalsmith.Stretch(seed)
    stretch.preset(channels, float(sample_rate))
    return stretch


def _run_stretch(stretch: Any, audio: Audio, frames_out: int) -> Audio:
    # The whole signal goes in one call: the library's output depends on how its input is cut
    # into calls, so no other cut is ever made. It returns its input's duration divided by the
    # time factor, aligned with the input; the length is set here all the same, to the frame.
    result = np.asarray(stretch.process(np.ascontiguousarray(audio.T)), dtype=np.float32).T
    out = np.zeros((frames_out, audio.shape[1]), dtype=np.float32)
    count = min(frames_out, len(result))
    out[:count] = result[:count]
    return out


def _stretch_seed_draw(values: dict[str, Any], rng: np.random.Generator, frames: int, sample_rate: int,
                       sources: Sources) -> dict[str, Any]:
    return {**values, "seed": int(rng.integers(0, 2**31))}


def _pitch_shift_apply(record: Mapping[str, Any], audio: Audio, sample_rate: int, sources: Sources) -> Audio:
    if not len(audio):
        return audio.copy()
    stretch = _stretcher(audio.shape[1], sample_rate, _whole(record, "seed"))
    stretch.setTransposeSemitones(float(record["semitones"]))
    return _run_stretch(stretch, audio, len(audio))


def _time_stretch_draw(values: dict[str, Any], rng: np.random.Generator, frames: int, sample_rate: int,
                       sources: Sources) -> dict[str, Any]:
    record = _stretch_seed_draw(values, rng, frames, sample_rate, sources)
    record["frames"] = stretched_frames(frames, float(values["rate"]))
    return record


def _time_stretch_apply(record: Mapping[str, Any], audio: Audio, sample_rate: int, sources: Sources) -> Audio:
    frames_out = _whole(record, "frames")
    if not len(audio):
        return np.zeros((frames_out, audio.shape[1]), dtype=np.float32)
    stretch = _stretcher(audio.shape[1], sample_rate, _whole(record, "seed"))
    stretch.timeFactor = float(record["rate"])
    return _run_stretch(stretch, audio, frames_out)


# --- impulse_response


def _pick_file(values: dict[str, Any], rng: np.random.Generator, sources: Sources, what: str) -> str:
    names = sources.files(str(values["folder"]), what)
    return names[int(rng.integers(0, len(names)))]


def _impulse_response_draw(values: dict[str, Any], rng: np.random.Generator, frames: int, sample_rate: int,
                           sources: Sources) -> dict[str, Any]:
    return {**values, "file": _pick_file(values, rng, sources, "impulse_response")}


def _impulse_response_spec(record: Mapping[str, Any], sample_rate: int, channels: int,
                           sources: Sources) -> dict[str, Any]:
    response = sources.audio(str(record["folder"]), str(record["file"]), sample_rate)
    if response.shape[1] == channels and channels > 1:
        shaped = response
    elif response.shape[1] == 1:
        shaped = response[:, 0]
    else:  # a stereo response for mono audio, say: their average
        shaped = response.mean(axis=1, dtype=np.float32)
    return {"type": "convolution", "impulse_response": np.ascontiguousarray(shaped),
            "impulse_response_rate": sample_rate, "mix": float(record["mix"]),
            "predelay_ms": float(record["predelay_ms"]), "normalize": _whole(record, "normalize")}


# --- background_noise


def _background_noise_draw(values: dict[str, Any], rng: np.random.Generator, frames: int, sample_rate: int,
                           sources: Sources) -> dict[str, Any]:
    name = _pick_file(values, rng, sources, "background_noise")
    noise_frames = len(sources.audio(str(values["folder"]), name, sample_rate))
    start = int(rng.integers(0, max(1, noise_frames - frames + 1)))
    return {**values, "file": name, "start_frame": start}


def _level_db(audio: Audio, sample_rate: int, measure: str) -> tuple[float, str]:
    """The level of `audio` in dB (RMS dBFS, or integrated LUFS), and the measure used: loudness
    falls back to RMS where no 400 ms block defines it (a short or silent clip)."""
    if measure == "loudness" and len(audio):
        from ..levels.meters import MIN_SAMPLE_RATE
        from ..levels.meters import measure as measure_levels

        if sample_rate >= MIN_SAMPLE_RATE:
            loudness = measure_levels(audio, sample_rate).integrated_lufs
            if loudness is not None:
                return loudness, "loudness"
    mean_square = float(np.mean(np.square(audio, dtype=np.float64))) if audio.size else 0.0
    return (10.0 * math.log10(mean_square) if mean_square > 0.0 else -math.inf), "rms"


def _excerpt(noise: Audio, start: int, frames: int, channels: int) -> Audio:
    if not len(noise):
        return np.zeros((frames, channels), dtype=np.float32)
    if len(noise) < frames + start:  # a noise shorter than the clip is looped
        reps = -(-(frames + start) // len(noise))
        noise = np.concatenate([noise] * reps)
    piece = noise[start:start + frames]
    if piece.shape[1] == channels:
        return piece
    if piece.shape[1] != 1:
        piece = piece.mean(axis=1, keepdims=True, dtype=np.float32)
    return np.repeat(piece, channels, axis=1)


def _background_noise_apply(record: Mapping[str, Any], audio: Audio, sample_rate: int, sources: Sources) -> Audio:
    noise = sources.audio(str(record["folder"]), str(record["file"]), sample_rate)
    piece = _excerpt(noise, _whole(record, "start_frame"), len(audio), audio.shape[1])
    return _mix_at_snr(audio, piece, float(record["snr_db"]), str(record["measure"]), sample_rate)


def _mix_at_snr(audio: Audio, piece: Audio, snr_db: float, measure: str, sample_rate: int) -> Audio:
    """`audio` + `piece` x the gain that sets the piece `snr_db` below the audio, by `measure`."""
    from _kemra_stream import add_at_snr

    if measure == "loudness":
        signal_db, used = _level_db(audio, sample_rate, "loudness")
        if used == "loudness":
            noise_db, _ = _level_db(piece, sample_rate, used)
            if not (math.isfinite(signal_db) and math.isfinite(noise_db)):
                return audio.copy()  # no level to set the noise against, or no noise
            gain = np.float32(10.0 ** ((signal_db - snr_db - noise_db) / 20.0))
            return audio + piece * gain
    # By RMS, as asked or where the clip is too short for loudness: in the core, in one call that
    # lets other threads run (a map's other clips), instead of half a dozen array operations.
    mixed = add_at_snr(audio, piece, snr_db)
    return audio.copy() if mixed is None else mixed


def _background_noise_plan(record: Mapping[str, Any], frames: int, channels: int, sample_rate: int,
                           sources: Sources) -> tuple[Any, ...] | None:
    if str(record["measure"]) != "rms":
        return None  # the clip's loudness is only known once the steps before have run
    noise = sources.audio(str(record["folder"]), str(record["file"]), sample_rate)
    return "noise", _excerpt(noise, _whole(record, "start_frame"), frames, channels), float(record["snr_db"])


# --- color_noise

# The exponent of each colour's power spectrum in frequency (power ~ f^exponent): -3 dB an
# octave for pink, -6 for brown, +3 for blue, +6 for violet.
NOISE_EXPONENTS = {"white": 0.0, "pink": -1.0, "brown": -2.0, "blue": 1.0, "violet": 2.0}


def _seed_draw(values: dict[str, Any], rng: np.random.Generator, frames: int, sample_rate: int,
               sources: Sources) -> dict[str, Any]:
    return {**values, "seed": int(rng.integers(0, 2**31))}


def colored_noise(color: str, frames: int, channels: int, seed: int) -> Audio:
    """`frames` x `channels` of noise of a colour at an RMS of 1, from `seed` alone: Gaussian
    white noise (PCG64 seeded by `seed`, one row per channel) whose spectrum is tilted by the
    colour's exponent over the frequency bins, without the constant term."""
    out = np.zeros((frames, channels), dtype=np.float32)
    if frames < 2:
        return out
    noise = np.random.default_rng(seed).standard_normal((channels, frames))
    exponent = NOISE_EXPONENTS[color]
    if exponent:
        spectrum = np.fft.rfft(noise, axis=1)
        bins = np.arange(spectrum.shape[1], dtype=np.float64)
        bins[0] = 1.0
        scale = bins ** (exponent / 2.0)
        scale[0] = 0.0
        noise = np.fft.irfft(spectrum * scale, n=frames, axis=1)
    rms = math.sqrt(float(np.mean(np.square(noise))))
    if rms > 0.0:
        out[:] = (noise / rms).T
    return out


def _color_noise_piece(record: Mapping[str, Any], frames: int, channels: int) -> Audio:
    return colored_noise(str(record["color"]), frames, channels, _whole(record, "seed"))


def _color_noise_apply(record: Mapping[str, Any], audio: Audio, sample_rate: int, sources: Sources) -> Audio:
    piece = _color_noise_piece(record, len(audio), audio.shape[1])
    return _mix_at_snr(audio, piece, float(record["snr_db"]), str(record["measure"]), sample_rate)


def _color_noise_plan(record: Mapping[str, Any], frames: int, channels: int, sample_rate: int,
                      sources: Sources) -> tuple[Any, ...] | None:
    if str(record["measure"]) != "rms":
        return None  # the clip's loudness is only known once the steps before have run
    return "noise", _color_noise_piece(record, frames, channels), float(record["snr_db"])


# --- shift and reverse


def _shift_draw(values: dict[str, Any], rng: np.random.Generator, frames: int, sample_rate: int,
                sources: Sources) -> dict[str, Any]:
    return {**values, "shift_frames": int(round(float(values["fraction"]) * frames))}


def _shift_apply(record: Mapping[str, Any], audio: Audio, sample_rate: int, sources: Sources) -> Audio:
    shift, frames = _whole(record, "shift_frames"), len(audio)
    if _whole(record, "wrap") and frames:
        return np.roll(audio, shift, axis=0)
    out = np.zeros_like(audio)
    if abs(shift) < frames:
        if shift >= 0:
            out[shift:] = audio[:frames - shift]
        else:
            out[:frames + shift] = audio[-shift:]
    return out


def _reverse_apply(record: Mapping[str, Any], audio: Audio, sample_rate: int, sources: Sources) -> Audio:
    return np.ascontiguousarray(audio[::-1])


# --- gain_transition


def _gain_transition_draw(values: dict[str, Any], rng: np.random.Generator, frames: int, sample_rate: int,
                          sources: Sources) -> dict[str, Any]:
    length = min(frames, int(round(values["length_ms"] * sample_rate / 1000.0)))
    start = int(rng.integers(0, frames - length + 1))
    return {**values, "start_frame": start, "frames": length}


def _gain_transition_apply(record: Mapping[str, Any], audio: Audio, sample_rate: int, sources: Sources) -> Audio:
    start_db, end_db = float(record["start_db"]), float(record["end_db"])
    start, length = _whole(record, "start_frame"), _whole(record, "frames")
    frames = len(audio)
    levels_db = np.full(frames, end_db, dtype=np.float64)
    levels_db[:min(start, frames)] = start_db
    # Straight in decibels from the first level to the second over `length` frames.
    ramp = np.linspace(start_db, end_db, length + 2)[1:-1]
    end = min(frames, start + length)
    if start < end:
        levels_db[start:end] = ramp[:end - start]
    gains = np.power(10.0, levels_db / 20.0).astype(np.float32)
    return audio * gains[:, None]


# --- clipping_distortion


def _clipping_apply(record: Mapping[str, Any], audio: Audio, sample_rate: int, sources: Sources) -> Audio:
    share = float(record["percentile"])
    if share <= 0.0 or not audio.size:
        return audio.copy()
    threshold = np.float32(np.percentile(np.abs(audio), 100.0 - share))
    return np.clip(audio, -threshold, threshold)


# --- aliasing


def _aliasing_apply(record: Mapping[str, Any], audio: Audio, sample_rate: int, sources: Sources) -> Audio:
    rate = float(record["rate_hz"])
    frames = len(audio)
    if rate >= sample_rate or frames < 2:
        return audio.copy()
    # The clip read at `rate` by straight lines between its samples (no filter before, so what
    # lies above rate / 2 folds down), then read back at the clip's rate the same way.
    step = sample_rate / rate
    count = int(math.floor((frames - 1) / step)) + 1
    places = np.arange(count, dtype=np.float64) * step
    back = np.arange(frames, dtype=np.float64) / step
    grid, coarse = np.arange(frames, dtype=np.float64), np.arange(count, dtype=np.float64)
    out = np.empty_like(audio)
    for channel in range(audio.shape[1]):
        down = np.interp(places, grid, audio[:, channel].astype(np.float64))
        out[:, channel] = np.interp(back, coarse, down)
    return out


# --- band_stop


def _band_stop_spec(record: Mapping[str, Any], sample_rate: int, channels: int, sources: Sources) -> dict[str, Any]:
    return {"type": "notch", "frequency_hz": float(record["frequency_hz"]),
            "q": 1.0 / float(record["bandwidth_fraction"]), "stages": _whole(record, "stages")}


# --- codec

# libsndfile's format and subtype for each codec, and the rates its encoder takes.
CODECS = {"mp3": ("MP3", "MPEG_LAYER_III"), "vorbis": ("OGG", "VORBIS"), "opus": ("OGG", "OPUS")}
CODEC_RATES = {"mp3": (8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000),
               "opus": (8000, 12000, 16000, 24000, 48000)}


def _codec_at_rate(values: Mapping[str, tuple[Any, ...]], sample_rate: int) -> None:
    for codec in values.get("codec", ("mp3",)):
        rates = CODEC_RATES.get(str(codec))
        if rates is not None and sample_rate not in rates:
            raise RecipeError(f"codec: {codec} takes only {', '.join(map(str, rates))} Hz, not {sample_rate} Hz")


def _codec_apply(record: Mapping[str, Any], audio: Audio, sample_rate: int, sources: Sources) -> Audio:
    import io

    import soundfile  # type: ignore[import-untyped, unused-ignore]

    codec = str(record["codec"])
    _codec_at_rate({"codec": (codec,)}, sample_rate)
    if not len(audio):
        return audio.copy()
    kind, subtype = CODECS[codec]
    encoded = io.BytesIO()
    try:
        soundfile.write(encoded, audio, sample_rate, format=kind, subtype=subtype,
                        compression_level=float(record["compression"]))
        encoded.seek(0)
        decoded, _ = soundfile.read(encoded, dtype="float32", always_2d=True)
    except (soundfile.LibsndfileError, RuntimeError) as exc:
        raise RecipeError(f"codec: {codec} at {sample_rate} Hz: {exc}") from None
    out = np.zeros_like(audio)
    count = min(len(out), len(decoded))
    out[:count] = decoded[:count]
    return out


# --- air_absorption


def air_attenuation_db(frequencies: Any, temperature_c: float, humidity: float) -> Any:
    """Attenuation of sound by air in dB a metre at `frequencies` (Hz), at a temperature and a
    relative humidity (%) at sea-level pressure: the relaxation of oxygen and nitrogen and the
    classical loss, as the standard atmospheric model (ISO 9613-1) gives it."""
    kelvin = temperature_c + 273.15
    ratio = kelvin / 293.15
    saturation = 10.0 ** (-6.8346 * (273.16 / kelvin) ** 1.261 + 4.6151)
    water = humidity * saturation  # molar concentration of water vapour, in %
    oxygen = 24.0 + 4.04e4 * water * (0.02 + water) / (0.391 + water)
    nitrogen = ratio ** -0.5 * (9.0 + 280.0 * water * math.exp(-4.170 * (ratio ** (-1.0 / 3.0) - 1.0)))
    squared = np.square(np.asarray(frequencies, dtype=np.float64))
    return 8.686 * squared * (1.84e-11 * ratio ** 0.5 + ratio ** -2.5 * (
        0.01275 * math.exp(-2239.1 / kelvin) / (oxygen + squared / oxygen)
        + 0.1068 * math.exp(-3352.0 / kelvin) / (nitrogen + squared / nitrogen)))


# The filter is designed on this many frequency bins and keeps half as many taps.
_AIR_DESIGN = 2048


def air_absorption_filter(distance_m: float, temperature_c: float, humidity: float, sample_rate: int) -> Audio:
    """The minimum-phase filter (float32 taps) whose gain is the air's over `distance_m`: the
    attenuation sampled on a grid of frequencies, folded into a minimum phase by the real
    cepstrum, so that the sound is not delayed."""
    bins = _AIR_DESIGN // 2 + 1
    frequencies = np.arange(bins, dtype=np.float64) * sample_rate / _AIR_DESIGN
    log_gain = -distance_m * air_attenuation_db(frequencies, temperature_c, humidity) * (math.log(10.0) / 20.0)
    cepstrum = np.fft.irfft(log_gain, n=_AIR_DESIGN)
    folded = np.zeros(_AIR_DESIGN)
    folded[0] = cepstrum[0]
    folded[1:_AIR_DESIGN // 2] = 2.0 * cepstrum[1:_AIR_DESIGN // 2]
    folded[_AIR_DESIGN // 2] = cepstrum[_AIR_DESIGN // 2]
    taps = np.fft.irfft(np.exp(np.fft.rfft(folded)), n=_AIR_DESIGN)[:_AIR_DESIGN // 2]
    return np.ascontiguousarray(taps, dtype=np.float32)


def _air_absorption_spec(record: Mapping[str, Any], sample_rate: int, channels: int,
                         sources: Sources) -> dict[str, Any]:
    taps = air_absorption_filter(float(record["distance_m"]), float(record["temperature_c"]),
                                 float(record["humidity"]), sample_rate)
    return {"type": "convolution", "impulse_response": taps, "impulse_response_rate": sample_rate, "mix": 1.0,
            "predelay_ms": 0.0, "normalize": 0}


def _whole(record: Mapping[str, Any], key: str) -> int:
    value = record.get(key)
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise RecipeError(f"{record.get('type', 'step')}: {key!r} must be a whole number, got {value!r}")
    return int(value)


_FOLDER = "folder of audio files, one drawn per item (paths relative to the working directory)"
# Fields a draw adds to a record.
_FRAME = Key("start_frame", None, "first frame", minimum=0, integer=True)
_FILE = Key("file", None, "the file drawn, relative to the folder", words=())
_SEED = Key("seed", None, "the stretch's seed", minimum=0, maximum=2**31 - 1, integer=True)
_FRAMES = Key("frames", None, "frames", minimum=0, integer=True)
_NOISE_SEED = Key("seed", None, "the noise's seed", minimum=0, maximum=2**31 - 1, integer=True)

STEPS: dict[str, StepType] = {s.name: s for s in (
    StepType("polarity", "inverts every sample (the core's invert)", (), _as_drawn, None, _polarity_spec,
             needs="invert"),
    StepType("time_mask", "silences a stretch of the clip at a random place", (
        Key("length_ms", 100.0, "length of the silence", minimum=0.0, unit="ms"),
        Key("fade_ms", 0.0, "fade out and in at the edges of the silence, within it", minimum=0.0, unit="ms"),
    ), _time_mask_draw, _time_mask_apply, plan=_time_mask_plan,
        drawn=(_FRAME, _FRAMES, Key("fade_frames", None, "frames of each fade", minimum=0, integer=True))),
    StepType("resample", "converts down to another rate and back (soxr), keeping the length", (
        Key("rate_hz", 8000, "the rate passed through", minimum=1000, maximum=768000, integer=True, unit="Hz"),
        Key("quality", "HQ", "soxr quality", words=("QQ", "LQ", "MQ", "HQ", "VHQ")),
    ), _as_drawn, _resample_apply),
    StepType("pitch_shift", "shifts the pitch, keeping the length (python-stretch)", (
        Key("semitones", 0.0, "shift in semitones", minimum=-24.0, maximum=24.0),
    ), _stretch_seed_draw, _pitch_shift_apply, drawn=(_SEED,), module="python_stretch"),
    StepType("time_stretch", "plays the clip faster or slower, keeping the pitch (python-stretch); the length "
             "becomes frames / rate, rounded half up", (
        Key("rate", 1.0, "speed factor (above 1 shortens)", minimum=0.25, maximum=4.0),
    ), _time_stretch_draw, _time_stretch_apply, drawn=(_SEED, _FRAMES), module="python_stretch"),
    StepType("impulse_response", "convolves with an impulse response drawn from a folder, converted to the "
             "clip's rate (the core's convolution)", (
        Key("folder", None, _FOLDER, words=()),
        Key("mix", 1.0, "wet share of the output", minimum=0.0, maximum=1.0),
        Key("predelay_ms", 0.0, "delay before the response", minimum=0.0, unit="ms"),
        Key("normalize", 1, "1 normalises the response as the core's convolution does, 0 uses it as it is", minimum=0, maximum=1,
            integer=True),
    ), _impulse_response_draw, None, _impulse_response_spec, needs="convolution", drawn=(_FILE,)),
    StepType("background_noise", "adds an excerpt of a noise drawn from a folder at a signal-to-noise ratio", (
        Key("folder", None, _FOLDER, words=()),
        Key("snr_db", 20.0, "signal-to-noise ratio", minimum=-40.0, maximum=100.0, unit="dB"),
        Key("measure", "rms", "what the ratio compares: RMS, or integrated loudness (RMS where a clip is too "
            "short for it)", words=("rms", "loudness")),
    ), _background_noise_draw, _background_noise_apply, plan=_background_noise_plan, drawn=(_FILE, _FRAME)),
    StepType("color_noise", "adds noise of a colour, made from a seed of its own, at a signal-to-noise ratio", (
        Key("color", "white", "the noise's spectrum: flat (white), falling 3 or 6 dB an octave (pink, brown) or "
            "rising 3 or 6 (blue, violet)", words=tuple(NOISE_EXPONENTS)),
        Key("snr_db", 20.0, "signal-to-noise ratio", minimum=-40.0, maximum=100.0, unit="dB"),
        Key("measure", "rms", "what the ratio compares: RMS, or integrated loudness (RMS where a clip is too "
            "short for it)", words=("rms", "loudness")),
    ), _seed_draw, _color_noise_apply, plan=_color_noise_plan, drawn=(_NOISE_SEED,)),
    StepType("shift", "moves the clip later (or earlier) by a share of its length, wrapping round or filling "
             "with silence", (
        Key("fraction", 0.5, "the shift as a share of the clip's length, above 0 later", minimum=-1.0, maximum=1.0),
        Key("wrap", 1, "1 brings what leaves one end in at the other, 0 fills with silence", minimum=0, maximum=1,
            integer=True),
    ), _shift_draw, _shift_apply, drawn=(Key("shift_frames", None, "frames shifted, above 0 later", integer=True),)),
    StepType("reverse", "plays the clip backwards", (), _as_drawn, _reverse_apply),
    StepType("gain_transition", "fades from one gain to another over a stretch at a random place", (
        Key("start_db", -12.0, "gain before the fade", minimum=-120.0, maximum=40.0, unit="dB"),
        Key("end_db", 0.0, "gain after the fade", minimum=-120.0, maximum=40.0, unit="dB"),
        Key("length_ms", 500.0, "length of the fade (straight in dB)", minimum=0.0, unit="ms"),
    ), _gain_transition_draw, _gain_transition_apply, drawn=(_FRAME, _FRAMES)),
    StepType("clipping_distortion", "clips the loudest samples: at the magnitude that `percentile` per cent of "
             "the samples reach", (
        Key("percentile", 20.0, "share of the samples clipped", minimum=0.0, maximum=100.0, unit="%"),
    ), _as_drawn, _clipping_apply),
    StepType("aliasing", "reads the clip at a lower rate without a filter, and back (what lies above half the "
             "rate folds down); the length is kept", (
        Key("rate_hz", 8000.0, "the rate passed through", minimum=100.0, maximum=768000.0, unit="Hz"),
    ), _as_drawn, _aliasing_apply),
    StepType("band_stop", "cuts a band around a frequency, of a width relative to it (the core's notch with "
             "q = 1 / bandwidth_fraction)", (
        Key("frequency_hz", 1000.0, "centre of the band", minimum=5.0, frequency=True, unit="Hz"),
        Key("bandwidth_fraction", 0.5, "width of the band over its centre", minimum=0.01, maximum=10.0),
        Key("stages", 1, "filters in series: steeper edges", minimum=1, maximum=8, integer=True),
    ), _as_drawn, None, _band_stop_spec, needs="notch"),
    StepType("codec", "encodes and decodes the clip in memory (libsndfile: MP3, Ogg Vorbis or Ogg Opus); the "
             "length is kept", (
        Key("codec", "mp3", "the codec", words=tuple(CODECS)),
        Key("compression", 0.5, "libsndfile's compression level: 0 the highest bit rate, 0.99 about the lowest",
            minimum=0.0, maximum=0.99),
    ), _as_drawn, _codec_apply, at_rate=_codec_at_rate),
    StepType("air_absorption", "takes away the high frequencies that air absorbs over a distance (a filter of "
             "the air's attenuation run as the core's convolution)", (
        Key("distance_m", 20.0, "distance the sound travels", minimum=0.0, maximum=1000.0, unit="m"),
        Key("temperature_c", 20.0, "the air's temperature", minimum=-20.0, maximum=50.0, unit="°C"),
        Key("humidity", 50.0, "the air's relative humidity", minimum=10.0, maximum=100.0, unit="%"),
    ), _as_drawn, None, _air_absorption_spec, needs="convolution"),
)}
