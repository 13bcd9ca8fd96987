# SPDX-License-Identifier: BSD-3-Clause
"""`kemra analyze` and the level options of `kemra process`: their arguments, the tables they print
and the JSON reports they write. The measuring itself is `kemra.levels.analysis`.

Files are read in chunks, so memory does not grow with their length. The table goes to standard
output one row per file as each is measured (the file name last, so the columns stay aligned);
`--report-json FILE` also writes the readings for machines.
"""

from __future__ import annotations

# Imported where used: the command line's faces load what a command runs only when it runs (start-up
# is most of a short run).

import argparse
import math
import os
import sys

from ..levels.analysis import TARGETS, AnalyzeError, format_row, judge, measure_file, summary, table_header

# The command line imports this module to build its parser, for --help too: everything else it
# uses is imported where it is used.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, TextIO

__all__ = ["add_parser", "add_process_options", "check_process_options", "check_report_path",
           "levelling_from_args", "print_process_report", "run"]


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



def check_report_path(report: str | None, audio: list[str]) -> None:
    """Refuses, before any measuring, a report that cannot be written or would replace audio."""
    if report in (None, "-"):
        return
    from pathlib import Path

    from ..audio.io import same_file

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
        print(summary(target, verdicts), file=table, flush=True)
    if report is not None:
        _write_json(report, {"files": entries})
    return 1 if any("error" in entry for entry in entries) else 0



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
        from ..levels.landing import target_problem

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
    from ..levels.landing import Levelling

    tail = args.tail
    return Levelling(normalize_lufs=args.normalize_lufs, normalize_peak=args.normalize_peak,
                     true_peak_limit=args.true_peak_limit,
                     tail_s=tail if isinstance(tail, float) else None, tail_auto=tail == "auto",
                     meter=bool(args.report or args.report_json or args.target))



def print_process_report(results: list[Any], args: argparse.Namespace, names: dict[str, str] | None = None) -> None:
    """The table on standard error (the output may be standard output) and the JSON file."""
    from ..levels.landing import report_entry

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
            print(summary(target, [v for v in verdicts if v is not None], "outputs"), file=sys.stderr)
    if args.report_json is not None:
        entries = []
        for r, verdict in zip(measured, verdicts):
            entry = report_entry(shown(r.source), shown(r.target), r.input_levels, r.output_levels, r.gain_db,
                                 r.tail_frames, r.sample_rate, getattr(r, "limiter", None))
            if verdict is not None:
                entry["target"] = verdict
            entries.append(entry)
        _write_json(args.report_json, {"files": entries})
