"""`kemra analyze`: the level report of audio files, measured without processing them.

Files are read in chunks, so memory does not grow with their length. The table goes to standard
output one row per file as each is measured (the file name last, so the columns stay aligned);
`--report-json FILE` also writes the readings for machines.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
from pathlib import Path
from typing import TYPE_CHECKING, Any, TextIO

if TYPE_CHECKING:  # the command line imports this module for --help: keep NumPy out of that
    from .levels import Levels

__all__ = ["CHUNK_FRAMES", "add_parser", "format_row", "measure_file", "run", "TABLE_HEADER"]

CHUNK_FRAMES = 65536

_COLUMNS = (("peak dBFS", "sample_peak_dbfs", 2), ("true peak dBTP", "true_peak_dbtp", 2),
            ("RMS dBFS", "rms_dbfs", 2), ("loudness LUFS", "integrated_lufs", 1),
            ("range LU", "loudness_range_lu", 1))
TABLE_HEADER = "  ".join(f"{title:>{len(title)}}" for title, _, _ in _COLUMNS) + "  file"


class AnalyzeError(Exception):
    """One file could not be measured; the message names it and says why."""


def add_parser(commands: Any) -> None:
    parser = commands.add_parser(
        "analyze", help="print the peak, true peak, RMS, loudness and loudness range of audio files",
        description="Measure audio files without processing them: sample peak, true peak (4x oversampled), "
                    "RMS, integrated loudness (ITU-R BS.1770) and loudness range (EBU Tech 3342). "
                    "Loudness is '-' where no 400 ms block (range: no 3 s window) passes the gates: "
                    "silence, or a file shorter than that.")
    parser.add_argument("inputs", nargs="+", metavar="FILE", help="audio files to measure")
    parser.add_argument("--report-json", metavar="FILE",
                        help="also write the readings as JSON to FILE ('-' for standard output; "
                             "the table then goes to standard error)")


def _cell(value: float | None, width: int, decimals: int) -> str:
    if value is None:
        return "-".rjust(width)
    return f"{value:>{width}.{decimals}f}"  # -inf prints as "-inf": silence


def format_row(levels: Levels, name: str) -> str:
    cells = [_cell(getattr(levels, key), len(title), decimals) for title, key, decimals in _COLUMNS]
    return "  ".join(cells) + f"  {name}"


def measure_file(path: str | os.PathLike[str], chunk_frames: int = CHUNK_FRAMES) -> Levels:
    """The readings of one audio file, read `chunk_frames` at a time."""
    import soundfile  # type: ignore[import-untyped, unused-ignore]

    from .levels import Meter

    path = Path(path)
    if path.is_dir():
        raise AnalyzeError(f"{path}: is a folder, not an audio file")
    try:
        # Python opens the file, so that a missing or unreadable one is reported with the
        # system's reason rather than the audio library's "System error".
        with open(path, "rb") as raw, soundfile.SoundFile(raw) as audio:
            meter = Meter(audio.samplerate, audio.channels)
            for chunk in audio.blocks(blocksize=chunk_frames, dtype="float32", always_2d=True):
                meter.add(chunk)
    except OSError as exc:
        raise AnalyzeError(f"{path}: {exc.strerror or exc}") from None
    except soundfile.LibsndfileError as exc:
        raise AnalyzeError(f"{path}: not an audio file that can be read ({exc.error_string.rstrip('.')})") from None
    except ValueError as exc:  # a rate too low for loudness
        raise AnalyzeError(f"{path}: {exc}") from None
    return meter.levels()


def _same_file(a: Path, b: Path) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _write_json(target: str, document: dict[str, Any]) -> None:
    """Writes through a temporary file in the same folder, so that an interrupted or failed
    write never leaves half a report under the final name."""
    text = json.dumps(document, indent=2, allow_nan=False) + "\n"
    if target == "-":
        sys.stdout.write(text)
        return
    folder = os.path.dirname(os.path.abspath(target))
    try:
        handle, temporary = tempfile.mkstemp(prefix=".kemra-report-", suffix=".json.part", dir=folder)
    except OSError as exc:
        raise AnalyzeError(f"{target}: {exc.strerror or exc}") from None
    try:
        with os.fdopen(handle, "w") as stream:
            stream.write(text)
        os.replace(temporary, target)
    except OSError as exc:
        os.unlink(temporary)
        raise AnalyzeError(f"{target}: {exc.strerror or exc}") from None
    except BaseException:
        os.unlink(temporary)
        raise


def run(args: argparse.Namespace) -> int:
    """Measures every file, prints a row for each as it is done; 1 if any could not be measured."""
    try:
        return _run(args)
    except AnalyzeError as exc:
        print(f"kemra: error: {exc}", file=sys.stderr)
        return 1


def _run(args: argparse.Namespace) -> int:
    report = args.report_json
    table: TextIO = sys.stderr if report == "-" else sys.stdout
    if report not in (None, "-"):
        # Found out before measuring, not after an hour of it.
        folder = Path(report).parent
        if not folder.is_dir():
            reason = "Not a directory" if folder.exists() else "No such file or directory"
            raise AnalyzeError(f"{report}: {reason}")
        for name in args.inputs:
            if _same_file(Path(report), Path(name)):
                raise AnalyzeError(f"{report}: is one of the input files; give the report another name")
    entries: list[dict[str, Any]] = []
    print(TABLE_HEADER, file=table, flush=True)
    try:
        for name in args.inputs:
            try:
                levels = measure_file(name)
            except AnalyzeError as exc:
                print(f"kemra: error: {exc}", file=sys.stderr, flush=True)
                entries.append({"path": name, "error": str(exc)})
                continue
            if levels.nonfinite_samples:
                print(f"kemra: warning: {name}: {levels.nonfinite_samples} non-finite samples (NaN or infinity), "
                      f"measured as silence", file=sys.stderr)
            print(format_row(levels, name), file=table, flush=True)
            entries.append({"path": name, **levels.as_dict()})
    except KeyboardInterrupt:
        note = "" if report is None else "; no JSON report written"
        print(f"kemra: interrupted after {len(entries)} of {len(args.inputs)} files{note}", file=sys.stderr)
        return 130
    if report is not None:
        _write_json(report, {"files": entries})
    return 1 if any("error" in entry for entry in entries) else 0
