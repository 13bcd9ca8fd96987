# SPDX-License-Identifier: BSD-3-Clause
"""The level readings of audio files, measured without processing them, and the delivery targets
they are judged against: what `kemra analyze` and `kemra process --report` print.

Files are read in chunks, so memory does not grow with their length.
"""

from __future__ import annotations

# Imported where used: the command line imports this module to build its parser; the readings load
# libsndfile and NumPy when a file is measured.

import errno
import os
import sys

from ..errors import AudioError

# The command line imports this module to build its parser, for --help too: everything else it
# uses is imported where it is used.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from pathlib import Path
    from typing import Any

    from .meters import Levels

__all__ = ["AnalyzeError", "spool_stdin", "format_row", "measure_file", "summary", "TABLE_HEADER", "TARGETS",
           "judge", "table_header"]

_COLUMNS = (("peak dBFS", "sample_peak_dbfs", 2), ("true peak dBTP", "true_peak_dbtp", 2),
            ("RMS dBFS", "rms_dbfs", 2), ("loudness LUFS", "integrated_lufs", 1),
            ("range LU", "loudness_range_lu", 1))
TABLE_HEADER = "  ".join(f"{title:>{len(title)}}" for title, _, _ in _COLUMNS) + "  file"

# Delivery targets: (integrated loudness LUFS, tolerance LU, true-peak ceiling dBTP). Broadcast is
# EBU R128's -23 LUFS with the +-1 LU it allows where exact normalisation is not feasible (live
# programmes); podcast and streaming platforms normalise playback, so their targets are tighter.
TARGETS: dict[str, tuple[float, float, float]] = {
    "podcast": (-16.0, 0.5, -1.0),
    "streaming": (-14.0, 0.5, -1.0),
    "broadcast": (-23.0, 1.0, -1.0),
}


def judge(levels: Levels, target: str) -> dict[str, Any]:
    """Whether `levels` meet the preset `target`, as the report's JSON holds it. Readings are
    judged as the table shows them (loudness to 0.1 LU, true peak to 0.01 dB), so that a row
    never reads as inside the target and fails, or the other way round. A loudness that cannot
    be measured (silence) fails."""
    lufs, tolerance, ceiling = TARGETS[target]
    loudness = levels.integrated_lufs
    loudness_pass = loudness is not None and abs(round(loudness, 1) - lufs) <= tolerance + 1e-9
    true_peak_pass = round(levels.true_peak_dbtp, 2) <= ceiling
    return {"name": target, "integrated_lufs": lufs, "tolerance_lu": tolerance, "true_peak_dbtp": ceiling,
            "loudness_pass": loudness_pass, "true_peak_pass": true_peak_pass,
            "pass": loudness_pass and true_peak_pass}


def _target_text(target: str) -> str:
    lufs, tolerance, ceiling = TARGETS[target]
    return f"{lufs:g} LUFS +-{tolerance:g} LU, true peak at most {ceiling:g} dBTP"


def _why(levels: Levels, verdict: dict[str, Any]) -> str:
    """What missed the target, for a failing row: the reading and the target it missed."""
    reasons = []
    if not verdict["loudness_pass"]:
        lufs, tolerance = verdict["integrated_lufs"], verdict["tolerance_lu"]
        reading = "-" if levels.integrated_lufs is None else f"{levels.integrated_lufs:.1f}"
        reasons.append(f"loudness {reading} LUFS, not {lufs:g} +-{tolerance:g}")
    if not verdict["true_peak_pass"]:
        reasons.append(f"true peak {levels.true_peak_dbtp:.2f} dBTP, above {verdict['true_peak_dbtp']:g}")
    return "; ".join(reasons)


def table_header(target: str | None = None) -> str:
    if target is None:
        return TABLE_HEADER
    return TABLE_HEADER.removesuffix("  file") + f"  {target:>4}  file"


class AnalyzeError(AudioError):
    """One file could not be measured, or the report not written; the message names it and says why."""


def _cell(value: float | None, width: int, decimals: int) -> str:
    if value is None:
        return "-".rjust(width)
    return f"{value:>{width}.{decimals}f}"  # -inf prints as "-inf": silence


def format_row(levels: Levels, name: str, verdict: dict[str, Any] | None = None, width: int = 0) -> str:
    """One row of the table. With a target, a PASS/FAIL column `width` wide (that of the target's
    name; empty where `verdict` is None) comes before the name, and why a file failed after it."""
    cells = [_cell(getattr(levels, key), len(title), decimals) for title, key, decimals in _COLUMNS]
    if width:
        cells.append(("" if verdict is None else "PASS" if verdict["pass"] else "FAIL").rjust(width))
    why = "" if verdict is None or verdict["pass"] else f" ({_why(levels, verdict)})"
    return "  ".join(cells) + f"  {name}{why}"


def summary(target: str, verdicts: list[dict[str, Any]], what: str = "files") -> str:
    passed = sum(v["pass"] for v in verdicts)
    return f"target {target} ({_target_text(target)}): {passed} of {len(verdicts)} {what} pass"


def measure_file(path: str | os.PathLike[str], chunk_frames: int | None = None) -> Levels:
    """The readings of one audio file, read `chunk_frames` at a time (by default the file
    layer's `CHUNK_FRAMES`); '-' reads standard input."""
    if str(path) == "-":
        return _measure_stdin(chunk_frames)
    from pathlib import Path

    import soundfile  # type: ignore[import-untyped, unused-ignore]

    from ..audio.io import CHUNK_FRAMES
    from .meters import Meter

    path = Path(path)
    if path.is_dir():
        raise AnalyzeError(f"{path}: is a folder, not an audio file")
    from ..audio.io import check_regular

    try:
        check_regular(path)  # a FIFO would block the open below
    except AudioError as exc:
        raise AnalyzeError(str(exc)) from None
    from ..audio.decoded import needs_decoder

    if path.is_file() and needs_decoder(path):
        return _measure_decoded(path, chunk_frames or CHUNK_FRAMES)
    from ..audio.io import decoder_messages_held, looks_mpeg

    try:
        # Python opens the file first, so that a missing or unreadable one is reported with the
        # system's reason rather than the audio library's "System error". libsndfile then opens
        # it by name: reading through Python file objects lets a damaged header make it seek
        # before the start, which the binding reports as a traceback of its own.
        with (open(path, "rb"), decoder_messages_held("MP3" if looks_mpeg(path) else ""),
              soundfile.SoundFile(os.fsencode(path)) as audio):
            meter = Meter(audio.samplerate, audio.channels)
            # Read to the end as the file layer reads (a decoder's length may be an estimate) and
            # in the same reads, so that a file measures as processing it measures its input.
            size = chunk_frames or CHUNK_FRAMES
            while len(chunk := audio.read(size, dtype="float32", always_2d=True)):
                meter.add(chunk)
    except OSError as exc:
        raise AnalyzeError(f"{path}: {exc.strerror or exc}") from None
    except soundfile.LibsndfileError as exc:
        raise AnalyzeError(f"{path}: not an audio file that can be read ({exc.error_string.rstrip('.')})") from None
    except ValueError as exc:  # a rate too low for loudness
        raise AnalyzeError(f"{path}: {exc}") from None
    return meter.levels()


def _measure_decoded(path: Path, chunk_frames: int) -> Levels:
    """A container only FFmpeg reads, through the reader of the formats extra."""
    from ..audio.decoded import open_reader
    from .meters import Meter

    try:
        with open_reader(path) as reader:
            meter = Meter(reader.sample_rate, reader.channels)
            while len(chunk := reader.read(chunk_frames)):
                meter.add(chunk)
    except AudioError as exc:
        raise AnalyzeError(str(exc)) from None
    except ValueError as exc:  # a rate too low for loudness
        raise AnalyzeError(f"{path}: {exc}") from None
    return meter.levels()


def spool_stdin(path: Path) -> None:
    """Copies standard input to `path` (a stream has no length to seek to)."""
    import shutil

    try:
        with open(path, "wb") as spool:
            shutil.copyfileobj(sys.stdin.buffer, spool, 1 << 20)
    except OSError as exc:
        if exc.errno in (errno.ENOSPC, errno.EDQUOT, errno.EFBIG):
            raise AudioError(f"-: standard input does not fit in the temporary folder {path.parent.parent} "
                             f"({exc.strerror}); set TMPDIR to a folder with more room") from None
        raise AudioError(f"-: cannot copy standard input to a temporary file: {exc.strerror or exc}") from None


def _measure_stdin(chunk_frames: int | None) -> Levels:
    """A stream has no length to seek to: it is copied to a temporary file first."""
    import tempfile
    from pathlib import Path

    if sys.stdin.isatty():
        raise AnalyzeError("-: standard input is a terminal; pipe a WAV or FLAC stream into kemra")
    with tempfile.TemporaryDirectory(prefix="kemra-") as folder:
        spool = Path(folder) / "stdin"
        try:
            spool_stdin(spool)
        except AudioError as exc:
            raise AnalyzeError(str(exc)) from None
        if spool.stat().st_size == 0:
            raise AnalyzeError("-: standard input is empty")
        try:
            return measure_file(spool, chunk_frames)
        except AnalyzeError as exc:
            raise AnalyzeError(str(exc).replace(str(spool), "-")) from None
