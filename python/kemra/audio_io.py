"""Reading and writing audio files (through libsndfile) around the float32 core.

Files are read as float32 (frames, channels). Writing goes to a temporary name in the target's
folder, which is renamed over the target only once the file is complete, so an interrupted or
failed run never leaves a half-written output behind.
"""

from __future__ import annotations

import os
import uuid
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import numpy.typing as npt
import soundfile  # type: ignore[import-untyped, unused-ignore]

__all__ = ["AudioError", "Audio", "read_audio", "write_audio", "output_format", "output_subtype",
           "is_audio_file", "FLOAT_SUBTYPES"]

# Subtypes that hold float samples; everything else is integer-like and needs clipping to +-1.
FLOAT_SUBTYPES = frozenset({"FLOAT", "DOUBLE", "VORBIS", "OPUS", "MPEG_LAYER_III"})


class AudioError(Exception):
    """A file that cannot be read or written; the message is one line naming the file."""


@dataclass
class Audio:
    samples: npt.NDArray[np.float32]  # (frames, channels), C-contiguous
    sample_rate: int
    format: str  # libsndfile major format, e.g. "WAV", "FLAC"
    subtype: str  # sample format, e.g. "PCM_16", "FLOAT"

    @property
    def seconds(self) -> float:
        return float(self.samples.shape[0]) / self.sample_rate


def _formats() -> dict[str, str]:
    formats = {ext.lower(): ext for ext in soundfile.available_formats()}
    formats.update({"aif": "AIFF", "oga": "OGG", "opus": "OGG"})
    return {ext: fmt for ext, fmt in formats.items() if ext != "raw"}


_EXTENSIONS = _formats()


def is_audio_file(path: Path) -> bool:
    return path.is_file() and path.suffix.lower().lstrip(".") in _EXTENSIONS and not path.name.startswith(".")


def _reason(exc: BaseException) -> str:
    text = str(exc).strip()
    # libsndfile's messages repeat the path; keep only what follows the last ": " of its first line.
    first = text.splitlines()[0] if text else type(exc).__name__
    return first.rsplit(": ", 1)[-1] if isinstance(exc, soundfile.LibsndfileError) else first


def read_audio(path: str | Path) -> Audio:
    name = str(path)
    p = Path(path)
    if not p.exists():
        raise AudioError(f"{name}: no such file")
    if p.is_dir():
        raise AudioError(f"{name}: is a directory")
    try:
        with soundfile.SoundFile(name) as f:
            samples = f.read(dtype="float32", always_2d=True)
            if f.frames > 0 and samples.shape[0] != f.frames:
                raise AudioError(f"{name}: truncated or corrupt: read {samples.shape[0]} of {f.frames} frames")
            audio = Audio(np.ascontiguousarray(samples), int(f.samplerate), f.format, f.subtype)
    except AudioError:
        raise
    except (soundfile.LibsndfileError, RuntimeError, TypeError, ValueError) as exc:
        raise AudioError(f"{name}: cannot read audio: {_reason(exc)}") from None
    except OSError as exc:
        raise AudioError(f"{name}: cannot read: {exc.strerror or exc}") from None
    return audio


def output_format(path: str | Path) -> str:
    """The libsndfile format for an output path, from its extension."""
    ext = Path(path).suffix.lower().lstrip(".")
    if ext not in _EXTENSIONS:
        known = ", ".join(sorted(e for e in ("wav", "flac", "aiff", "ogg", "w64", "rf64", "caf", "au")
                                 if e in _EXTENSIONS))
        shown = f"'.{ext}'" if ext else "no extension"
        raise AudioError(f"{path}: unsupported output format ({shown}); use one of: {known}")
    return _EXTENSIONS[ext]


def output_subtype(fmt: str, requested: str | None, source_subtype: str | None, name: str) -> str:
    """The sample format to write: the one asked for, else the source's when the format holds it."""
    if requested is not None:
        subtype = requested.upper()
        if subtype not in soundfile.available_subtypes() or not soundfile.check_format(fmt, subtype):
            valid = ", ".join(sorted(soundfile.available_subtypes(fmt)))
            raise AudioError(f"{name}: sample format {requested!r} is not available for {fmt} (use one of: {valid})")
        return subtype
    if source_subtype and soundfile.check_format(fmt, source_subtype):
        return source_subtype
    # A float source into an integer-only format: 24 bits keep the most of it.
    if soundfile.check_format(fmt, "PCM_24"):
        return "PCM_24"
    return str(soundfile.default_subtype(fmt))


def write_audio(path: str | Path, samples: npt.NDArray[np.float32], sample_rate: int, fmt: str, subtype: str) -> int:
    """Writes the file atomically; returns the number of samples clipped to full scale."""
    target = Path(path)
    clipped = 0
    data: npt.NDArray[np.floating] = samples
    if subtype not in FLOAT_SUBTYPES and samples.size:
        # Integer formats: clip here rather than trust the converter with samples beyond full
        # scale or NaN. The common case (all within +-1) costs two read-only passes.
        low, high = float(np.min(samples)), float(np.max(samples))
        if not (np.isfinite(low) and np.isfinite(high)):
            data = np.nan_to_num(samples, nan=0.0, posinf=1.0, neginf=-1.0)
            low, high = float(np.min(data)), float(np.max(data))
        if low < -1.0 or high > 1.0:
            clipped = int(np.count_nonzero((data < -1.0) | (data > 1.0)))
            data = np.clip(data, -1.0, 1.0)
        if subtype == "PCM_32":  # float32 cannot hold 2^31 - 1: convert from doubles
            data = data.astype(np.float64)
    temporary = target.with_name(f".{target.name}.{uuid.uuid4().hex[:12]}.part")
    try:
        soundfile.write(str(temporary), data, sample_rate, subtype=subtype, format=fmt)
        os.replace(temporary, target)
    except BaseException as exc:
        temporary.unlink(missing_ok=True)
        if isinstance(exc, (soundfile.LibsndfileError, RuntimeError, ValueError, TypeError)):
            raise AudioError(f"{target}: cannot write: {_reason(exc)}") from None
        if isinstance(exc, OSError):
            raise AudioError(f"{target}: cannot write: {exc.strerror or exc}") from None
        raise
    return clipped
