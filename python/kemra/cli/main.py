# SPDX-License-Identifier: BSD-3-Clause
"""The `kemra` command line: process files and folders, list effects, run the demo.

Every user mistake ends as one line on standard error, "kemra: error: <culprit>: <what>", and a
non-zero exit status (2 for a malformed command line, 1 otherwise); never a traceback. Ctrl-C
and SIGTERM stop a run within a fraction of a second, also inside one long chunk or while a long
chain is checked: exit status 130 and 143, nothing half-written left.

Start-up is most of the time of a short run, so every module is imported where it is first
needed: `kemra --help`, `kemra effects` and a malformed command line load neither NumPy nor
libsndfile nor the core (`--help` not even pathlib, threading or typing), and the commands that
process audio load only what their path uses.
"""

from __future__ import annotations

# Imported where used: each command loads only what its path uses (start-up is most of a short run,
# and --help loads no NumPy).

import argparse
import os
import signal
import sys

from .._release import __version__
from ..audio.encodings import STRETCH_MISSING
from ..errors import AudioError, ChainError
from . import analyze
from . import augment as augment_cli
from . import combine as combine_cli
from .edits import add_edit_options, edits_from_args
from .options import add_encoder_options, encoding_from_args, positive, walk_value
from .stopping import ChainInterrupted, StopRequest, install, interrupting

TYPE_CHECKING = False  # typing itself costs milliseconds at start-up; type checkers take this as True
if TYPE_CHECKING:
    from collections.abc import Sequence
    from pathlib import Path
    from typing import Any, NoReturn

    from ..chains.check import Spec

__all__ = ["main", "run"]

_DEMO_OUTPUT = "out/demo.wav"  # kemra.demo.DEFAULT_OUTPUT, kept here so that --help needs no NumPy


class UsageError(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    """argparse, but a mistake is one line (with a pointer to --help) instead of usage and error."""

    def error(self, message: str) -> NoReturn:
        raise UsageError(f"{message} (see '{self.prog} --help')")


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="kemra", description="Process audio files with Kemra effect chains.")
    parser.add_argument("--version", action="version", version=f"kemra {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)

    process = commands.add_parser(
        "process", help="process an audio file, or every audio file of a folder",
        description="Process IN into OUT through a chain of effects; without --chain and --effect, convert "
                    "it (read, convert --channels and --rate, write OUT's format). IN and OUT are audio files "
                    "(the output format follows OUT's extension: wav, flac, aiff, ogg, opus, mp3, w64, "
                    "rf64, caf, au; m4a, AAC, with the formats extra), or two folders: then every audio file of IN is processed into OUT "
                    "under the same name.")
    process.add_argument("input", metavar="IN", help="audio file or folder to read")
    process.add_argument("output", metavar="OUT", help="audio file or folder to write")
    process.add_argument("--chain", "-c", metavar="CHAIN.json",
                         help="JSON file holding a list of effect dicts")
    process.add_argument("--effect", "-e", action="append", default=[], metavar="'TYPE KEY=VALUE ...'",
                         help="an effect, appended after the chain file's (may be given several times)")
    process.add_argument("--block-size", type=walk_value("block_size"), default=2048, metavar="N",
                         help="frames per block (does not change the result except for dynamic_eq; default 2048)")
    process.add_argument("--workers", type=walk_value("workers"), default=1, metavar="N",
                         help="threads one effect may use inside one file (default 1)")
    process.add_argument("--jobs", "-j", type=positive, default=1, metavar="N",
                         help="files processed at a time in folder mode (default 1)")
    process.add_argument("--subtype", metavar="FORMAT",
                         help="sample format to write, e.g. PCM_16, PCM_24, FLOAT (default: the input's "
                              "when OUT's format holds it)")
    process.add_argument("--no-clobber", "-n", action="store_true",
                         help="leave existing outputs alone (an interrupted folder run resumes)")
    process.add_argument("--format", "-f", metavar="EXT",
                         help="folder mode: write every output with this extension (wav, flac, ...)")
    process.add_argument("--recursive", "-r", action="store_true",
                         help="folder mode: process subfolders too, mirrored under OUT")
    analyze.add_process_options(process)
    add_encoder_options(process)
    add_edit_options(process)
    process.add_argument("--scheduler", metavar="ADDRESS",
                         help="folder mode on a Dask cluster: its scheduler's address, e.g. tcp://127.0.0.1:8786 "
                              "(needs kemra-core[cluster]); IN and OUT may then be fsspec URLs")

    effects = commands.add_parser("effects", help="list the effect types, or show one type's keys",
                                  description="List the effect types, or show the keys of one.")
    effects.add_argument("name", nargs="?", metavar="NAME", help="an effect type")

    analyze.add_parser(commands)
    augment_cli.add_parser(commands)
    combine_cli.add_parsers(commands)

    demo = commands.add_parser("demo", help="run the demo chain and print levels and speed",
                               description="Run the demo chain over IN, or over built-in synthesised music "
                                           "when IN is not given; print the peak and RMS level of the input "
                                           "and after each effect and the real-time factor, and write OUT.")
    demo.add_argument("input", nargs="?", metavar="IN", help="audio file (default: built-in synthesised music)")
    demo.add_argument("output", nargs="?", default=_DEMO_OUTPUT, metavar="OUT",
                      help=f"where to write the result (default {_DEMO_OUTPUT})")
    demo.add_argument("--workers", type=positive, default=2, metavar="N", help="threads per effect (default 2)")
    return parser


def _warn(message: str) -> None:
    print(f"kemra: warning: {message}", file=sys.stderr)


def _chain(args: argparse.Namespace, stop: StopRequest) -> list[Spec]:
    if args.chain is None and not args.effect:
        return []  # a conversion (or edits alone): read, edit, convert channels and rate, write
    from ..chains.check import Entry, check_chain, load_chain_file, parse_effect, range_warnings

    stop.raising = True
    try:
        if stop.event.is_set():
            raise ChainInterrupted
        entries: list[Entry] = []
        if args.chain is not None:
            entries.extend(load_chain_file(args.chain))
        entries.extend(parse_effect(text) for text in args.effect)
        specs: list[Spec] = []
        # Entry by entry, so that an entry's warnings come out before the next one is checked.
        for entry in entries:
            specs += check_chain([entry.spec], origins=[entry.origin])
            for text in range_warnings(entry.spec):
                _warn(f"{entry.origin}: {text}")
        return specs
    finally:
        stop.raising = False


def _process(args: argparse.Namespace, stop: StopRequest) -> int:
    from pathlib import Path

    problem = analyze.check_process_options(args)
    if problem is not None:
        raise UsageError(problem)
    try:
        args.edits = edits_from_args(args)
    except ValueError as exc:
        raise UsageError(str(exc)) from None
    if args.input == "-" or args.output == "-":
        return _process_pipe(args, stop)
    if args.type is not None:
        raise UsageError("--type is for OUT '-' (standard output); for a file, OUT's extension chooses the format")
    source, target = Path(args.input), Path(args.output)
    if args.scheduler is None and not source.exists():
        raise AudioError(f"{source}: no such file or folder")
    specs = _chain(args, stop)
    analyze.check_report_path(args.report_json, [args.input, args.output])
    if args.subtype is not None:
        import soundfile  # type: ignore[import-untyped, unused-ignore]

        if args.subtype.upper() not in soundfile.available_subtypes():
            known = ", ".join(sorted(soundfile.available_subtypes()))
            raise UsageError(f"unknown sample format {args.subtype!r} for --subtype (use one of: {known})")
    if args.scheduler is None and not source.is_dir():
        if args.format is not None or args.recursive:
            raise UsageError("--format and -r/--recursive are for folders; for a file, OUT's extension "
                             "chooses the format")
        if target.is_dir():
            raise AudioError(f"{target}: is a folder; with a file IN, OUT must be a file name")
        _check_encoding(args, [target])
        return _process_one(args, source, target, specs, stop)
    return _process_folder(args, specs, stop)


def _process_folder(args: argparse.Namespace, specs: list[Spec], stop: StopRequest) -> int:
    """Folder mode, on this machine or (with --scheduler) on a Dask cluster: one plan, the same
    per-file step, the same summary and report."""
    from pathlib import Path

    from ..audio.io import extensions, output_format, output_subtype
    from ..runs.folders import BatchSummary, FolderPlan

    extension = None
    if args.format is not None:
        extension = args.format.lower().lstrip(".")
        if extension not in extensions():
            raise UsageError(f"unknown format {args.format!r} for --format (use one of: {', '.join(extensions())})")
    if args.scheduler is not None:  # IN and OUT may be URLs there
        from ..runs.folders import plan_folder_at as plan_for
        from ..runs.locations import local_path
        source, target = local_path(args.input), local_path(args.output)
    else:
        from ..runs.folders import plan_folder as plan_for
        source, target = Path(args.input), Path(args.output)
    if target is not None:
        if target.exists() and not target.is_dir():
            raise AudioError(f"{args.output}: is a file; with a folder IN, OUT must be a folder")
        if not target.exists() and target.suffix.lower().lstrip(".") in extensions():
            raise AudioError(f"{args.output}: looks like a file name; with a folder IN, OUT must be a folder "
                             "(name a folder, or give a file as IN)")
        if source is not None and source.is_dir() and target.exists() and os.path.samefile(source, target):
            raise AudioError(f"{args.output}: is IN itself; write into another folder")
    elif source is None and args.input.rstrip("/") == args.output.rstrip("/"):
        raise AudioError(f"{args.output}: is IN itself; write into another folder")
    plan: FolderPlan = plan_for(args.input, args.output, recursive=args.recursive, extension=extension)
    if not plan.pairs:
        skipped = plan.skipped_text()
        raise AudioError(f"{args.input}: no audio files to process" + (f"; skipped {skipped}" if skipped else ""))
    unwritten = sorted({os.path.splitext(str(t))[1].lower() for _, t in plan.pairs}
                       - {f".{e}" for e in extensions()})
    if unwritten:  # inputs only FFmpeg's decoders read, in containers kemra does not write
        raise UsageError(f"{args.input}: holds {', '.join(unwritten)} files, which are read but not written; "
                         "choose the outputs' format with --format (e.g. --format flac)")
    if args.subtype is not None:  # refused once, before any file
        for out in {output_format(t): None for _, t in plan.pairs}:
            output_subtype(out, args.subtype, None, f"--subtype for .{out.extension}")
    _check_encoding(args, [t for _, t in plan.pairs])
    levelling = analyze.levelling_from_args(args)
    summary: BatchSummary
    if args.scheduler is not None:
        from ..runs.batch import ClusterError, run_plan

        # Waiting on futures is not a loop of ours that could look at the stop event: let the
        # signal interrupt the wait, and kemra.batch cancels the tasks.
        interrupting(stop)
        try:
            summary = run_plan(plan, specs, args.scheduler, block_size=args.block_size, workers=args.workers,
                               subtype=args.subtype, no_clobber=args.no_clobber, levelling=levelling,
                               encoding=encoding_from_args(args))
        except ClusterError as exc:
            raise AudioError(str(exc)) from None
    else:
        from ..runs.folders import process_folder

        if target is not None:
            try:
                target.mkdir(parents=True, exist_ok=True)
            except OSError as exc:
                raise AudioError(f"{target}: cannot create folder: {exc.strerror or exc}") from None
        summary = process_folder(args.input, args.output, specs, plan=plan, jobs=max(1, args.jobs),
                                 block_size=args.block_size, workers=args.workers, subtype=args.subtype,
                                 no_clobber=args.no_clobber, stop=stop.event, levelling=levelling,
                                 encoding=encoding_from_args(args))
    print(summary.text(), file=sys.stderr)
    if summary.error is not None:
        print(f"kemra: error: {summary.error}", file=sys.stderr)
    analyze.print_process_report(summary.results, args)
    if stop.event.is_set():
        if args.scheduler is not None:
            print(f"kemra: interrupted by {stop.name}: the tasks not finished were cancelled (a file already "
                  "running on a worker is completed or not written at all); run again with --no-clobber to resume",
                  file=sys.stderr)
        else:
            print(f"kemra: interrupted by {stop.name}: the files stopped part-way or not started were not written "
                  "(no partial files left); run again with --no-clobber to resume", file=sys.stderr)
        return stop.status
    return 1 if summary.failed or summary.error is not None else 0


def _process_pipe(args: argparse.Namespace, stop: StopRequest) -> int:
    """IN or OUT '-': standard input is copied to a temporary file first (a WAV or FLAC stream
    has no length to seek to, and normalising reads the input twice), and the output is written
    to a temporary file that is then copied to standard output. Messages go to standard error."""
    import shutil
    import tempfile
    from pathlib import Path

    from ..audio.io import extensions
    from ..levels.analysis import spool_stdin

    if args.format is not None or args.recursive:
        raise UsageError("--format and -r/--recursive are for folders; '-' is a single stream")
    if args.input != "-" and Path(args.input).is_dir():
        raise AudioError(f"{args.input}: is a folder; with OUT '-', IN must be a file or '-'")
    if args.input == "-" and sys.stdin.isatty():
        raise UsageError("IN is '-' but standard input is a terminal; pipe a WAV or FLAC stream into kemra")
    if args.output == "-" and sys.stdout.isatty():
        raise UsageError("OUT is '-' but standard output is a terminal; redirect it to a file or a pipe")
    specs = _chain(args, stop)
    analyze.check_report_path(args.report_json, [args.input, args.output])
    with tempfile.TemporaryDirectory(prefix="kemra-") as folder:
        source = Path(args.input)
        if args.input == "-":
            source = Path(folder) / "stdin"
            spool_stdin(source)
        target = Path(args.output)
        if args.output == "-":
            extension = (args.type or _stream_type(source)).lower().lstrip(".")
            if extension not in extensions():
                raise UsageError(f"unknown format {args.type!r} for --type (use one of: {', '.join(extensions())})")
            target = Path(folder) / f"stdout.{extension}"
        _check_encoding(args, [target])
        if args.input == "-" and source.stat().st_size == 0:
            raise AudioError("-: standard input is empty; pipe a WAV or FLAC stream into kemra")
        names = {str(source): args.input, str(target): args.output}
        try:
            status = _process_one(args, source, target, specs, stop, names)
        except AudioError as exc:  # name the streams as the user did, not by their temporary files
            message = str(exc)
            for name, shown in names.items():
                message = message.replace(name, shown)
            raise AudioError(message) from None
        if status == 0 and args.output == "-":
            try:
                with open(target, "rb") as written:
                    shutil.copyfileobj(written, sys.stdout.buffer, 1 << 20)
                sys.stdout.buffer.flush()
            except BrokenPipeError:
                # Whatever reads our output stopped early: it did not get the whole stream.
                os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
                raise AudioError("-: standard output was closed by its reader before the end of the audio; "
                                 "the output is incomplete") from None
            except OSError as exc:
                raise AudioError(f"-: cannot write standard output: {exc.strerror or exc}") from None
        return status


def _stream_type(source: Path) -> str:
    """The extension of the input's own format, for standard output without --type."""
    import soundfile

    from ..audio.io import extensions

    try:
        kind = str(soundfile.info(str(source)).format).lower()
    except Exception:
        from ..audio.decoded import container_kind

        try:
            with open(source, "rb") as spooled:
                decoded = container_kind(spooled.read(12))
        except OSError:
            decoded = None
        if decoded is not None:  # read through FFmpeg's decoders, but not a format kemra writes
            raise UsageError(f"the input is {decoded} audio, which standard output cannot carry; choose the "
                             "format for standard output with --type wav|flac") from None
        raise AudioError("-: standard input is not an audio stream that can be read (a stream's format is told "
                         "from its first bytes: the formats kemra writes, and MP4/M4A, WebM and WMA with the "
                         "formats extra); convert it to WAV or FLAC first") from None
    if kind not in extensions():
        raise UsageError(f"the input is {kind.upper()}; choose the format for standard output with --type wav|flac")
    return kind


def _check_encoding(args: argparse.Namespace, targets: Sequence[str | Path]) -> None:
    """Encoder options that the outputs' formats have no use for are refused once, before any file."""
    from ..audio.encoded import refuse_without_extra
    from ..audio.io import encoded_output, output_format

    formats = {output_format(t): None for t in targets}
    for out in formats:  # refused once, not for every file of a folder
        if encoded_output(out):
            refuse_without_extra(str(next(t for t in targets if output_format(t) == out)))
    encoding = encoding_from_args(args)
    if encoding.stretches:
        import importlib.util

        if importlib.util.find_spec("python_stretch") is None:
            raise UsageError(STRETCH_MISSING)
    if not encoding:
        return
    for out in formats:
        problem = encoding.problem(out)
        if problem is not None:
            raise UsageError(problem)


def _process_one(args: argparse.Namespace, source: Path, target: Path, specs: list[Spec],
                 stop: StopRequest, names: dict[str, str] | None = None) -> int:
    from ..runs.files import Interrupted, process_file
    from ..runs.progress import ProgressBar

    bar: ProgressBar | None = None

    def progress(done: float, total: float) -> None:
        nonlocal bar
        if bar is None:
            bar = ProgressBar(total, sys.stderr, unit="audio")
        bar.update(done)

    try:
        result = process_file(source, target, specs, block_size=args.block_size, workers=args.workers,
                              subtype=args.subtype, no_clobber=args.no_clobber, stop=stop.event,
                              progress=progress, levelling=analyze.levelling_from_args(args),
                              encoding=encoding_from_args(args))
    except Interrupted as exc:
        if bar is not None:
            bar.close()
        print(f"kemra: interrupted by {stop.name} after {exc.text()}; {target} was not written "
              "(no partial file left)", file=sys.stderr)
        return stop.status
    finally:
        if bar is not None:
            bar.close()
    if result.skipped is not None:
        print(f"kemra: {target}: exists; left as it is (--no-clobber)", file=sys.stderr)
    for line in result.warnings():
        for name, shown in (names or {}).items():
            line = line.replace(name, shown)
        _warn(line)
    if result.passes is not None:
        print(f"kemra: {result.passes}", file=sys.stderr)
    analyze.print_process_report([result], args, names)
    return 0


def _effects(args: argparse.Namespace) -> int:
    from ..chains.reference import EFFECTS, FAMILIES, describe

    if args.name is None:
        for family, title in FAMILIES.items():
            print(f"{title}:")
            for entry in EFFECTS.values():
                if entry.family == family:
                    print(f"  {entry.name:<20}{entry.description}")
        print("\n'kemra effects NAME' shows a type's keys.")
        return 0
    info = EFFECTS.get(args.name)
    if info is None:
        import difflib

        close = difflib.get_close_matches(args.name.lower(), list(EFFECTS), n=3, cutoff=0.6)
        close += [n for n in EFFECTS if n.startswith(args.name[:3].lower()) and n not in close]
        hint = f" (did you mean {' or '.join(close)}?)" if close else " ('kemra effects' lists them)"
        raise UsageError(f"unknown effect type {args.name!r}{hint}")
    print(describe(info))
    return 0


def _demo(args: argparse.Namespace) -> int:
    from .demo import run_demo

    run_demo(args.input, args.output, workers=max(1, args.workers))
    return 0


def main(argv: Sequence[str] | None = None, *, quick_exit: bool = False) -> int:
    """The command line's work; `quick_exit` when the process ends with `_exit` right after."""
    parser = _parser()
    previous: dict[int, Any] = {}
    try:
        args = parser.parse_args(argv)
        if args.command is None:
            parser.print_help()
            return 2
        if args.command == "effects":
            return _effects(args)
        if args.command == "demo":
            return _demo(args)
        if args.command == "analyze":
            return analyze.run(args)
        stop = StopRequest()
        previous = install(stop)
        if args.command == "augment":
            return augment_cli.run(args, stop, quick_exit=quick_exit)
        if args.command in ("join", "mix"):
            return combine_cli.run(args, stop, UsageError)
        try:
            return _process(args, stop)
        except ChainInterrupted:
            print(f"kemra: interrupted by {stop.name} while reading and checking the chain; nothing was written",
                  file=sys.stderr)
            return stop.status
    except UsageError as exc:
        print(f"kemra: error: {exc}", file=sys.stderr)
        return 2
    except (ChainError, AudioError) as exc:
        print(f"kemra: error: {exc}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("kemra: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of our output went away (`kemra effects | head`): not an error of ours.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def run() -> NoReturn:
    """The `kemra` command (and `python -m kemra`): `main`, then a quick exit."""
    # NumPy's BLAS starts a thread per further core when NumPy is imported, and each spins a
    # while waiting for work that never comes (nothing here multiplies matrices): on a busy
    # machine that took a core from a short run. An explicit setting is left as it is.
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    try:
        status = main(quick_exit=True)
    except SystemExit as exc:  # --help and --version
        if exc.code is not None and not isinstance(exc.code, int):
            raise
        status = exc.code or 0
    _exit(status)


def _ordinary_exit(status: int) -> NoReturn:
    augment_cli.finish_workers()
    sys.exit(status)


def _exit(status: int) -> NoReturn:
    """Ends the process without tearing down the interpreter module by module: that teardown
    (NumPy's above all) took a fifth of the time of processing a short file, and nothing of ours
    needs it. Every output is complete and renamed by now, and every file is closed by the `with`
    block that opened it; what remains is done here: the standard streams are flushed and the
    exit handlers run. A thread still running that is not a daemon (none of ours outlives its
    run) gets the ordinary exit, which waits for it; so does a run under a profiler, a tracer or
    a debugger (`python -m cProfile -m kemra ...`), whose tool reports after the program ends."""
    import atexit
    import functools

    for stream in (sys.stdout, sys.stderr):
        if stream is None or stream.closed:
            continue
        try:
            stream.flush()
        except BrokenPipeError:
            pass  # the reader went away (`kemra effects | head`): it wanted no more
        except OSError as exc:
            if stream is sys.stdout:
                status = status or 1
                try:
                    print(f"kemra: error: cannot write standard output: {exc.strerror or exc}", file=sys.stderr,
                          flush=True)
                except (OSError, ValueError):
                    pass
    # The ordinary exits below finalise the interpreter: threads left computing a dropped copy
    # after a stop must end first.
    ordinary = functools.partial(_ordinary_exit, status)
    threading = sys.modules.get("threading")
    if threading is not None and any(not t.daemon and t.is_alive() and t is not threading.main_thread()
                                     for t in threading.enumerate()):
        ordinary()
    if sys.gettrace() is not None or sys.getprofile() is not None or any(
            sys.monitoring.get_tool(tool) is not None for tool in range(6)):
        ordinary()
    atexit._run_exitfuncs()
    os._exit(status)
