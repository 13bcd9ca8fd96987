"""The `kemra` command line: process files and folders, list effects, run the demo.

Every user mistake ends as one line on standard error, "kemra: error: <culprit>: <what>", and a
non-zero exit status (2 for a malformed command line, 1 otherwise); never a traceback.
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import NoReturn

import soundfile  # type: ignore[import-untyped, unused-ignore]

from . import __version__
from .audio_io import AudioError
from .chain import ChainError, Entry, check_chain, load_chain_file, parse_effect
from .demo import DEFAULT_OUTPUT, run_demo
from .files import clip_warning, process_file, process_folder
from .reference import EFFECTS, FAMILIES

__all__ = ["main"]


class UsageError(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    """argparse, but a mistake is one line (with a pointer to --help) instead of usage and error."""

    def error(self, message: str) -> NoReturn:
        raise UsageError(f"{message} (see '{self.prog} --help')")


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"{text!r} is negative")
    return value


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="kemra", description="Process audio files with Kemra effect chains.")
    parser.add_argument("--version", action="version", version=f"kemra {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)

    process = commands.add_parser(
        "process", help="process an audio file, or every audio file of a folder",
        description="Process IN into OUT through a chain of effects. IN and OUT are audio files "
                    "(WAV, FLAC, AIFF, OGG, ...; the output format follows OUT's extension), or "
                    "two folders: then every audio file of IN is processed into OUT under the same name.")
    process.add_argument("input", metavar="IN", help="audio file or folder to read")
    process.add_argument("output", metavar="OUT", help="audio file or folder to write")
    process.add_argument("--chain", "-c", metavar="CHAIN.json",
                         help="JSON file holding a list of effect dicts")
    process.add_argument("--effect", "-e", action="append", default=[], metavar="'TYPE KEY=VALUE ...'",
                         help="an effect, appended after the chain file's (may be given several times)")
    process.add_argument("--block-size", type=_positive, default=2048, metavar="N",
                         help="frames per block (does not change the result except for dynamic_eq; default 2048)")
    process.add_argument("--workers", type=_positive, default=1, metavar="N",
                         help="threads one effect may use inside one file (default 1)")
    process.add_argument("--jobs", "-j", type=_positive, default=1, metavar="N",
                         help="files processed at a time in folder mode (default 1)")
    process.add_argument("--subtype", metavar="FORMAT",
                         help="sample format to write, e.g. PCM_16, PCM_24, FLOAT (default: the input's)")
    process.add_argument("--scheduler", metavar="ADDRESS",
                         help="folder mode on a Dask cluster: its scheduler's address, e.g. tcp://127.0.0.1:8786 "
                              "(needs kemra-core[cluster]); IN and OUT may then be fsspec URLs")

    effects = commands.add_parser("effects", help="list the effect types, or show one type's keys",
                                  description="List the effect types, or show the keys of one.")
    effects.add_argument("name", nargs="?", metavar="NAME", help="an effect type")

    demo = commands.add_parser("demo", help="run the demo chain and print levels and speed",
                               description="Run the demo chain over IN, or over built-in synthesised music "
                                           "when IN is not given; print the peak and RMS level after each "
                                           "effect and the real-time factor, and write OUT.")
    demo.add_argument("input", nargs="?", metavar="IN", help="audio file (default: built-in synthesised music)")
    demo.add_argument("output", nargs="?", default=DEFAULT_OUTPUT, metavar="OUT",
                      help=f"where to write the result (default {DEFAULT_OUTPUT})")
    demo.add_argument("--workers", type=_positive, default=2, metavar="N", help="threads per effect (default 2)")
    return parser


def _warn(message: str) -> None:
    print(f"kemra: warning: {message}", file=sys.stderr)


def _chain(args: argparse.Namespace) -> list[dict[str, object]]:
    entries: list[Entry] = []
    if args.chain is not None:
        entries.extend(load_chain_file(args.chain))
    entries.extend(parse_effect(text) for text in args.effect)
    if args.chain is None and not args.effect:
        raise UsageError("give a chain with --chain CHAIN.json and/or --effect 'TYPE KEY=VALUE ...'")
    return check_chain(entries, warn=_warn)


def _process(args: argparse.Namespace) -> int:
    source, target = Path(args.input), Path(args.output)
    if args.scheduler is None and not source.exists():
        raise AudioError(f"{source}: no such file or folder")
    specs = _chain(args)
    if args.subtype is not None and args.subtype.upper() not in soundfile.available_subtypes():
        known = ", ".join(sorted(soundfile.available_subtypes()))
        raise UsageError(f"unknown sample format {args.subtype!r} for --subtype (use one of: {known})")
    if args.scheduler is not None:  # a cluster run: kemra.batch lists, submits and reports
        from .batch import run_cli
        return run_cli(args.input, args.output, specs, args.scheduler, block_size=args.block_size,
                       workers=args.workers, subtype=args.subtype, no_clobber=getattr(args, "no_clobber", False))
    if source.is_dir():
        if target.exists() and not target.is_dir():
            raise AudioError(f"{target}: is a file; with a folder IN, OUT must be a folder")
        if target.resolve() == source.resolve():
            raise AudioError(f"{target}: is IN itself; write into another folder")
        summary = process_folder(source, target, specs, jobs=max(1, args.jobs), block_size=args.block_size,
                                 workers=args.workers, subtype=args.subtype)
        print(summary.text(), file=sys.stderr)
        return 1 if summary.failed or not summary.results else 0
    if target.is_dir():
        raise AudioError(f"{target}: is a folder; with a file IN, OUT must be a file name")
    result = process_file(source, target, specs, block_size=args.block_size, workers=args.workers,
                          subtype=args.subtype)
    if result.clipped:
        print(clip_warning(result), file=sys.stderr)
    return 0


def _effects(args: argparse.Namespace) -> int:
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
        close = [n for n in EFFECTS if n.startswith(args.name[:3].lower())]
        hint = f" (did you mean {', '.join(close)}?)" if close else " ('kemra effects' lists them)"
        raise UsageError(f"unknown effect type {args.name!r}{hint}")
    print(f"{info.name}: {info.description}")
    if info.stereo_only:
        print("Acts on channels 0 and 1; a mono buffer passes unchanged, further channels too.")
    print("Keys, in the order they are read:")
    rows = [(p.key, p.default_text(), p.unit or "-", p.range_text(), p.description + ("" if p.used else " (unused by this type)"))
            for p in info.params]
    headers = ("key", "default", "unit", "range", "meaning")
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(headers[:-1])]
    for row in (headers, *rows):
        print("  " + "  ".join(cell.ljust(w) for cell, w in zip(row, widths)) + "  " + row[-1])
    return 0


def _demo(args: argparse.Namespace) -> int:
    run_demo(args.input, args.output, workers=max(1, args.workers))
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    parser = _parser()
    try:
        args = parser.parse_args(argv)
        if args.command is None:
            parser.print_help()
            return 2
        handler = {"process": _process, "effects": _effects, "demo": _demo}[args.command]
        return handler(args)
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
