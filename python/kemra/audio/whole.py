# SPDX-License-Identifier: BSD-3-Clause
"""`kemra.load` and `kemra.save`: a whole audio file into memory and back, in one call each.

Reading goes through the package's readers (libsndfile's, or FFmpeg's for the containers only it
reads) in the fixed chunks every reader of the package uses, and converts the rate with the
package's resampler when another is asked for. Writing goes through `AudioWriter`: a temporary
file beside the target, completed, read back and only then renamed over it, so a failed or
interrupted save leaves the target as it was and no partial file behind.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from ..errors import AudioError
from .decoded import open_reader
from .encodings import DITHERS
from .io import CHUNK_FRAMES, FLOAT_SUBTYPES, LOSSY_SUBTYPES, AudioWriter, output_format, output_subtype

if TYPE_CHECKING:  # numpy.typing costs milliseconds at start-up
    import numpy.typing as npt

__all__ = ["load", "save"]


def load(path: str | os.PathLike[str], sample_rate: int | None = None) -> tuple[npt.NDArray[np.float32], int]:
    """The samples of an audio file as float32 (frames, channels), and their rate.

    With `sample_rate` (Hz), a file at another rate is converted to it (`kemra.Resampler`, its
    default quality): the result holds round(frames x sample_rate / file's rate) frames. Any file
    `kemra process` reads is read: WAV, FLAC, Ogg, MP3, ..., and with the formats extra M4A,
    WebM and the like. Raises AudioError naming the file when it cannot be read.
    """
    if sample_rate is not None and (isinstance(sample_rate, bool) or not isinstance(sample_rate, (int, np.integer))
                                    or sample_rate <= 0):
        raise ValueError(f"sample_rate must be a whole number of Hz above 0, or None, not {sample_rate!r}")
    with open_reader(os.fspath(path)) as reader:
        rate, channels = reader.sample_rate, reader.channels
        pieces = []
        while len(chunk := reader.read(CHUNK_FRAMES)):
            pieces.append(chunk.copy())  # a reader may hand out the same memory again
    audio = np.concatenate(pieces) if pieces else np.zeros((0, channels), dtype=np.float32)
    if sample_rate is not None and int(sample_rate) != rate:
        from .rates import resample_whole  # libsoxr only for a file at another rate

        audio, rate = resample_whole(np.ascontiguousarray(audio), rate, int(sample_rate)), int(sample_rate)
    return audio, rate


def _writable(audio: npt.NDArray[Any], subtype: str) -> npt.NDArray[Any]:
    """What a container of `subtype` can hold of float `audio`: integer and lossy formats take
    no NaN or infinity (0 and full scale instead), integer ones nothing beyond full scale."""
    if subtype in FLOAT_SUBTYPES or audio.dtype.kind != "f":
        return audio
    data: npt.NDArray[Any] = np.nan_to_num(audio, nan=0.0, posinf=1.0, neginf=-1.0)
    return data if subtype in LOSSY_SUBTYPES else np.clip(data, -1.0, 1.0)


def save(path: str | os.PathLike[str], audio: npt.ArrayLike, sample_rate: int, *, subtype: str | None = None,
         tags: Mapping[str, str] | None = None, dither: str = "none", dither_seed: int = 0) -> None:
    """Writes `audio` ((frames, channels) or (frames,) for mono; float32, float64 or integer
    samples) to `path` at `sample_rate`, in the container its extension names (.wav, .flac, .ogg,
    .opus, .mp3, ...).

    `subtype` is the sample format ("PCM_16", "PCM_24", "FLOAT", ...; `soundfile`'s names);
    by default float where the container holds it, else 24-bit, or the codec of a lossy
    container. In an integer format, samples beyond full scale are clipped and NaN written as 0,
    and float samples are rounded to nearest (ties to even) at the file's depth; `dither`
    ("none", "tpdf" or "shaped", seeded by `dither_seed`) adds noise before that rounding, for 8
    to 24 bits (kemra.audio.dither).
    `tags` (title, artist, album, ...) are written where the container keeps them.

    The file is written beside the target under a temporary name, completed, read back, and
    renamed over the target only then: a save that fails (a full disk, a format that cannot hold
    the audio) raises AudioError and leaves the target as it was and no partial file behind.
    """
    name = os.fspath(path)
    data = np.asarray(audio)
    if data.ndim == 1:
        data = data.reshape(-1, 1)
    if data.ndim != 2 or data.shape[1] < 1 or data.dtype.kind not in "fiu" or data.dtype.itemsize == 1:
        raise ValueError(f"audio must be an array of samples of shape (frames, channels) or (frames,), "
                         f"not {data.dtype} {data.shape}")
    if isinstance(sample_rate, bool) or not isinstance(sample_rate, (int, np.integer)) or sample_rate <= 0:
        raise ValueError(f"sample_rate must be a whole number of Hz above 0, not {sample_rate!r}")
    if str(name).endswith(os.sep) or Path(name).is_dir():
        raise AudioError(f"{name}: cannot write: it is a folder")
    if dither not in DITHERS:
        raise ValueError(f"dither must be one of {', '.join(DITHERS)}, not {dither!r}")
    out = output_format(name)
    chosen = output_subtype(out, subtype, None, name)
    writer = AudioWriter(Path(name), int(sample_rate), data.shape[1], out, chosen, tags=dict(tags or {}),
                         dither=dither, dither_seed=int(dither_seed))
    try:
        writer.write(np.ascontiguousarray(_writable(data, chosen)))
        writer.commit()
    except BaseException:
        writer.abort()
        raise
