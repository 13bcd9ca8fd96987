# SPDX-License-Identifier: BSD-3-Clause
"""`kemra join` and `kemra mix`: several files into one (kemra.runs.combine does the work)."""

from __future__ import annotations

# Imported where used: kemra.runs.combine loads NumPy and libsndfile, which --help must not.

import argparse
import sys

from .options import add_encoder_options, encoding_from_args

TYPE_CHECKING = False  # typing costs milliseconds at start-up; type checkers take this as True
if TYPE_CHECKING:
    from typing import Any

__all__ = ["add_parsers", "run"]


def add_parsers(commands: Any) -> None:
    join = commands.add_parser(
        "join", help="join audio files end to end into one",
        description="Join IN files end to end into OUT (the last name). They must share a sample rate and a "
                    "channel count, or be converted with --rate and --channels.")
    join.add_argument("files", nargs="+", metavar="IN... OUT", help="two or more inputs, then the output")
    join.add_argument("--crossfade", metavar="T", help="overlap each seam by T (seconds, or frames like 480f)")
    join.add_argument("--curve", choices=("linear", "sine", "log"), default="sine",
                      help="the crossfade's shape (default sine: equal power)")
    mix = commands.add_parser(
        "mix", help="mix audio files into one",
        description="Mix IN files into OUT (the last name), each at its gain: NAME@DB (e.g. b.wav@-6) or "
                    "--gains; shorter inputs go on as silence up to the longest.")
    mix.add_argument("files", nargs="+", metavar="IN[@DB]... OUT", help="two or more inputs, then the output")
    mix.add_argument("--gains", metavar="DB,DB,...", help="the inputs' gains in dB, in order")
    for parser in (join, mix):
        parser.add_argument("--subtype", metavar="FORMAT", help="sample format to write (default: the first "
                                                                 "input's when OUT's format holds it)")
        parser.add_argument("--no-clobber", "-n", action="store_true", help="leave an existing OUT alone")
        add_encoder_options(parser)


def run(args: argparse.Namespace, stop: object, usage: type[Exception]) -> int:
    """The command's work; a malformed command line raises `usage`."""
    from ..runs.combine import join_files, mix_files, parse_gain
    from ..runs.files import Interrupted

    if len(args.files) < 3:
        raise usage(f"give two or more inputs and then OUT (got {len(args.files)} name"
                    f"{'s' if len(args.files) != 1 else ''})")
    *inputs, target = args.files
    event = getattr(stop, "event", None)
    try:
        if args.command == "join":
            result = join_files(inputs, target, crossfade=args.crossfade, curve=args.curve, subtype=args.subtype,
                                no_clobber=args.no_clobber, encoding=encoding_from_args(args), stop=event)
        else:
            named = [parse_gain(text) for text in inputs]
            gains = [gain for _, gain in named]
            if args.gains is not None:
                if any(gain is not None for gain in gains):
                    raise usage("give the gains as NAME@DB or with --gains, not both")
                try:
                    gains = [float(word) for word in args.gains.split(",")]
                except ValueError:
                    raise usage(f"--gains {args.gains!r}: not a list of numbers like -6,0,-3") from None
                if len(gains) != len(named):
                    raise usage(f"--gains has {len(gains)} values for {len(named)} inputs")
            result = mix_files([name for name, _ in named], target, gains_db=gains, subtype=args.subtype,
                               no_clobber=args.no_clobber, encoding=encoding_from_args(args), stop=event)
    except Interrupted:
        print(f"kemra: interrupted by {getattr(stop, 'name', 'a signal')}; {target} was not written "
              "(no partial file left)", file=sys.stderr)
        return int(getattr(stop, "status", 130))
    if result.skipped is not None:
        print(f"kemra: {target}: exists; left as it is (--no-clobber)", file=sys.stderr)
    if result.clipped:
        print(f"kemra: warning: {target}: {result.clipped} samples beyond full scale were clipped", file=sys.stderr)
    return 0
