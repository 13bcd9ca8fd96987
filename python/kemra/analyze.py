# SPDX-License-Identifier: BSD-3-Clause
"""`kemra analyze`: the level report of audio files, measured without processing them.

Files are read in chunks, so memory does not grow with their length. The table goes to standard
output one row per file as each is measured (the file name last, so the columns stay aligned);
`--report-json FILE` also writes the readings for machines.
"""

from __future__ import annotations

import argparse
import errno
import math
import os
import sys

from .errors import AudioError

# The command line imports this module to build its parser, for --help too: everything else it
# uses is imported where it is used.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from pathlib import Path
    from typing import Any, TextIO

    from .levels import Levels

__all__ = ["add_parser", "spool_stdin", "add_process_options", "check_process_options", "format_row",
           "levelling_from_args", "measure_file", "print_process_report", "run", "TABLE_HEADER", "TARGETS",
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


def _target(text: str) -> str:
    name = text.strip().lower()
    if name not in TARGETS:
        raise argparse.ArgumentTypeError(f"unknown target {text!r} (use one of: {', '.join(TARGETS)})")
    return name


def _add_target_option(parser: Any) -> None:
    parser.add_argument("--target", type=_target, metavar="PRESET",
                        help="say whether each file meets a delivery target: podcast (-16 LUFS +-0.5 LU), "
                             "streaming (-14 LUFS +-0.5 LU) or broadcast (-23 LUFS +-1 LU), each with a true "
                             "peak of at most -1 dBTP; the exit status does not change")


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


def add_parser(commands: Any) -> None:
    parser = commands.add_parser(
        "analyze", help="print the peak, true peak, RMS, loudness and loudness range of audio files",
        description="Measure audio files without processing them: sample peak, true peak (4x oversampled), "
                    "RMS, integrated loudness (ITU-R BS.1770) and loudness range (EBU Tech 3342). "
                    "Loudness is '-' where no 400 ms block (range: no 3 s window) passes the gates: "
                    "silence, or a file shorter than that.")
    parser.add_argument("inputs", nargs="+", metavar="FILE", help="audio files to measure ('-': a WAV or FLAC "
                                                                 "stream on standard input)")
    parser.add_argument("--report-json", metavar="FILE",
                        help="also write the readings as JSON to FILE ('-' for standard output; "
                             "the table then goes to standard error)")
    _add_target_option(parser)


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


def _summary(target: str, verdicts: list[dict[str, Any]], what: str = "files") -> str:
    passed = sum(v["pass"] for v in verdicts)
    return f"target {target} ({_target_text(target)}): {passed} of {len(verdicts)} {what} pass"


def measure_file(path: str | os.PathLike[str], chunk_frames: int | None = None) -> Levels:
    """The readings of one audio file, read `chunk_frames` at a time (by default the file
    layer's `CHUNK_FRAMES`); '-' reads standard input."""
    if str(path) == "-":
        return _measure_stdin(chunk_frames)
    from pathlib import Path

    import soundfile  # type: ignore[import-untyped, unused-ignore]

    from .audio_io import CHUNK_FRAMES
    from .levels import Meter

    path = Path(path)
    if path.is_dir():
        raise AnalyzeError(f"{path}: is a folder, not an audio file")
    from .audio_io import check_regular

    try:
        check_regular(path)  # a FIFO would block the open below
    except AudioError as exc:
        raise AnalyzeError(str(exc)) from None
    from .decoded import needs_decoder

    if path.is_file() and needs_decoder(path):
        return _measure_decoded(path, chunk_frames or CHUNK_FRAMES)
    from .audio_io import decoder_messages_held, looks_mpeg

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
    from .audio_io import AudioReader
    from .levels import Meter

    try:
        with AudioReader(path) as reader:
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


def check_report_path(report: str | None, audio: list[str]) -> None:
    """Refuses, before any measuring, a report that cannot be written or would replace audio."""
    if report in (None, "-"):
        return
    from pathlib import Path

    from .locations import same_file

    folder = Path(report).parent
    if not folder.is_dir():
        reason = "Not a directory" if folder.exists() else "No such file or directory"
        raise AnalyzeError(f"{report}: {reason}")
    for name in audio:
        if name != "-" and (same_file(report, name) or os.path.abspath(report) == os.path.abspath(name)):
            raise AnalyzeError(f"{report}: is one of the audio files; give the report another name")


def _write_json(target: str, document: dict[str, Any]) -> None:
    """Writes through a temporary file in the same folder, so that an interrupted or failed
    write never leaves half a report under the final name."""
    import json
    import tempfile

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
    check_report_path(report, args.inputs)
    target: str | None = args.target
    entries: list[dict[str, Any]] = []
    verdicts: list[dict[str, Any]] = []
    print(table_header(target), file=table, flush=True)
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
            entry = {"path": name, **levels.as_dict()}
            verdict = None
            if target is not None:
                verdict = entry["target"] = judge(levels, target)
                verdicts.append(verdict)
            print(format_row(levels, name, verdict, 0 if target is None else max(4, len(target))), file=table,
                  flush=True)
            entries.append(entry)
    except KeyboardInterrupt:
        note = "" if report is None else "; no JSON report written"
        print(f"kemra: interrupted after {len(entries)} of {len(args.inputs)} files{note}", file=sys.stderr)
        return 130
    if target is not None:
        print(_summary(target, verdicts), file=table, flush=True)
    if report is not None:
        _write_json(report, {"files": entries})
    return 1 if any("error" in entry for entry in entries) else 0


# --- the level options and report of `kemra process` ---------------------------------------------

def _finite(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"{text!r} is not a finite number")
    return value


def _level_target(unit: str) -> Any:
    """The argparse type of a level option in `unit`: a finite number within the targets' range."""

    def parse(text: str) -> float:
        from .levelling import target_problem

        value = _finite(text)
        problem = target_problem(value, unit)
        if problem is not None:
            raise argparse.ArgumentTypeError(problem)
        return value

    return parse


def _tail(text: str) -> float | str:
    if text.strip().lower() == "auto":
        return "auto"
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is neither a number of seconds nor 'auto'") from None
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f"{text!r} must be a finite, non-negative number of seconds")
    return value


def add_process_options(process: Any) -> None:
    """The level options of `kemra process`."""
    group = process.add_argument_group("levels")
    group.add_argument("--report", action="store_true",
                       help="print the peak, true peak, RMS, loudness and loudness range of each input and "
                            "output (on standard error)")
    group.add_argument("--report-json", metavar="FILE", help="write that report as JSON to FILE")
    _add_target_option(group)
    group.add_argument("--normalize-lufs", type=_level_target("LUFS"), metavar="LUFS",
                       help="a final gain that brings the output's integrated loudness to LUFS (two passes)")
    group.add_argument("--normalize-peak", type=_level_target("dBTP"), metavar="DB",
                       help="a final gain that brings the output's true peak to DB dBTP (two passes)")
    group.add_argument("--true-peak-limit", type=_level_target("dBTP"), metavar="DB",
                       help="lower the final gain so that the output's true peak stays at or below DB dBTP; with "
                            "--normalize-lufs, a true-peak limiter holds the peaks at DB instead, so that the "
                            "loudness lands too")
    group.add_argument("--tail", type=_tail, metavar="SECONDS|auto",
                       help="feed that much silence through the chain after the input, so echoes and filters "
                            "ring out; 'auto' stops once the output has stayed below -90 dBFS for 100 ms "
                            "(at most 60 s)")
    group.add_argument("--type", metavar="EXT",
                       help="the format written to standard output when OUT is '-' (wav, flac, ...; default: "
                            "the input's)")


def check_process_options(args: argparse.Namespace) -> str | None:
    """A usage mistake among the level options, or None."""
    if args.normalize_lufs is not None and args.normalize_peak is not None:
        return "give --normalize-lufs or --normalize-peak, not both"
    if args.report_json is not None and args.output == "-" and args.report_json == "-":
        return "--report-json - would mix the report into the audio on standard output; name a file"
    return None


def levelling_from_args(args: argparse.Namespace) -> Any:
    from .levelling import Levelling

    tail = args.tail
    return Levelling(normalize_lufs=args.normalize_lufs, normalize_peak=args.normalize_peak,
                     true_peak_limit=args.true_peak_limit,
                     tail_s=tail if isinstance(tail, float) else None, tail_auto=tail == "auto",
                     meter=bool(args.report or args.report_json or args.target))


def print_process_report(results: list[Any], args: argparse.Namespace, names: dict[str, str] | None = None) -> None:
    """The table on standard error (the output may be standard output) and the JSON file."""
    from .levelling import report_entry

    names = names or {}

    def shown(path: Any) -> str:
        return names.get(str(path), str(path))

    measured = [r for r in results if getattr(r, "output_levels", None) is not None]
    # The target judges what is delivered: the output, after the chain and any normalisation.
    target: str | None = args.target
    verdicts = [None if target is None else judge(r.output_levels, target) for r in measured]
    width = 0 if target is None else max(4, len(target))
    if (args.report or target is not None) and measured:
        print(table_header(target), file=sys.stderr)
        for r, verdict in zip(measured, verdicts):
            print(format_row(r.input_levels, f"in:  {shown(r.source)}", None, width), file=sys.stderr)
            extra = [] if r.gain_db is None else [f"gain {r.gain_db:+.2f} dB"]
            if getattr(r, "limiter", None):
                extra.append(f"true-peak limiter at {r.limiter['ceiling_dbtp']:g} dBTP held peaks down by up to "
                             f"{r.limiter['peak_reduction_db']:.2f} dB")
            if r.tail_frames:
                extra.append(f"tail {r.tail_frames / r.sample_rate:.2f} s")
            note = f" ({', '.join(extra)})" if extra else ""
            print(format_row(r.output_levels, f"out: {shown(r.target)}{note}", verdict, width), file=sys.stderr)
        if target is not None:
            print(_summary(target, [v for v in verdicts if v is not None], "outputs"), file=sys.stderr)
    if args.report_json is not None:
        entries = []
        for r, verdict in zip(measured, verdicts):
            entry = report_entry(shown(r.source), shown(r.target), r.input_levels, r.output_levels, r.gain_db,
                                 r.tail_frames, r.sample_rate, getattr(r, "limiter", None))
            if verdict is not None:
                entry["target"] = verdict
            entries.append(entry)
        _write_json(args.report_json, {"files": entries})
