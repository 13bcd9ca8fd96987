# SPDX-License-Identifier: BSD-3-Clause
"""`kemra augment IN OUT --recipe r.json --copies K --seed S`: the command, registered by
`kemra.cli`. Building the parser loads nothing heavy; running loads what the run needs."""

from __future__ import annotations

# Imported where used: the command line's faces load what a command runs only when it runs (start-up
# is most of a short run).

import argparse
import os
import sys

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable
    from typing import Any

__all__ = ["add_parser", "run"]


def add_parser(commands: Any) -> None:
    from .options import positive as _count

    parser = commands.add_parser(
        "augment", help="write randomly augmented copies of audio files, with a manifest of what was applied",
        description="Write COPIES augmented copies of every audio file of IN (a file or a folder) into the folder "
                    "OUT, drawn from a recipe (see docs/augment.md): IN/a.wav becomes OUT/a_0.wav, OUT/a_1.wav, "
                    "... Each copy's seed comes from the recipe's seed and the file's path under IN, so a run "
                    "gives the same bits on any machine and any number of jobs or workers. OUT/manifest.jsonl "
                    "holds one line per copy with the parameters applied.")
    parser.add_argument("input", metavar="IN", help="audio file or folder to read")
    parser.add_argument("output", metavar="OUT", help="folder to write the copies into")
    parser.add_argument("--recipe", "-R", required=True, metavar="RECIPE.json", help="the recipe, a JSON file")
    parser.add_argument("--copies", "-k", type=_count, default=1, metavar="K", help="copies per file (default 1)")
    parser.add_argument("--seed", type=_count, metavar="S", help="the recipe's seed (default: the recipe file's)")
    parser.add_argument("--jobs", "-j", type=_count, default=1, metavar="N", help="files at a time (default 1)")
    parser.add_argument("--format", "-f", metavar="EXT", help="write the copies with this extension (wav, flac, ...)")
    parser.add_argument("--subtype", metavar="FORMAT",
                        help="sample format to write, e.g. PCM_16, FLOAT (default: the input's when the output "
                             "holds it; samples beyond full scale are clipped in integer formats)")
    parser.add_argument("--recursive", "-r", action="store_true", help="enter subfolders, mirrored under OUT")
    parser.add_argument("--manifest", metavar="FILE", help="where to write the manifest (default OUT/manifest.jsonl)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="run on a Dask cluster: its scheduler's address, e.g. tcp://127.0.0.1:8786 (needs "
                             "kemra-core[cluster]; IN, OUT and the recipe's folders on a file system the workers "
                             "share)")


def run(args: argparse.Namespace, stop: Any = None, *, quick_exit: bool = False) -> int:
    """The command; `stop` is the command line's handler of SIGINT and SIGTERM (its event, the
    signal's name and status), which sets its event and raises nothing. After a stop, the
    threads still computing a copy that will be dropped are waited for, unless the process is
    about to end with `os._exit` (`quick_exit`), which needs no such wait."""
    from ..augment.steps import RecipeError
    from ..errors import AudioError

    try:
        return _run(args, stop)
    except (AudioError, RecipeError) as exc:
        print(f"kemra: error: {exc}", file=sys.stderr)
        return 1
    finally:
        if not quick_exit:
            finish_workers()


def finish_workers() -> None:
    """Waits for the threads of a stopped run (if one ran) to end."""
    folders = sys.modules.get(f"{__package__}.folders")
    if folders is not None:
        folders.finish_workers()


def _run(args: argparse.Namespace, stop: Any) -> int:
    import threading
    import time
    from pathlib import Path

    from ..audio.io import AudioError, extensions
    from ..augment import folders
    from ..augment.recipe import from_dict, load
    from ..runs.folders import blocking_file

    if args.copies < 1:
        print("kemra: error: --copies must be at least 1", file=sys.stderr)
        return 2
    if args.format is not None and args.format.lower().lstrip(".") not in extensions():
        print(f"kemra: error: unknown format {args.format!r} for --format (use one of: {', '.join(extensions())})",
              file=sys.stderr)
        return 2
    event = stop.event if stop is not None else threading.Event()
    recipe = load(args.recipe)
    data = recipe.to_dict()
    if args.seed is not None:
        data["seed"] = args.seed
    # Folders of impulse responses and noises are named relative to the working directory here;
    # workers of a cluster have their own.
    recipe = from_dict(folders.with_absolute_folders(data, os.getcwd()), where=args.recipe)
    extension = None if args.format is None else args.format.lower().lstrip(".")
    target = Path(args.output)
    if target.exists() and not target.is_dir():
        raise AudioError(f"{target}: exists and is not a folder")
    blocked = blocking_file(target)
    if blocked is not None:
        raise AudioError(f"{target}: cannot create folder: {blocked} is not a folder")
    manifest = Path(args.manifest) if args.manifest is not None else target / folders.MANIFEST
    # A cluster's workers run in folders of their own: they are given whole paths.
    where = os.path.abspath if args.scheduler is not None else str
    # Every copy and the manifest are checked here, before anything is written.
    jobs, skipped = folders.plan_jobs(where(args.input), where(args.output), args.copies, recursive=args.recursive,
                                      extension=extension, manifest=manifest)
    if skipped:
        print(f"kemra: skipped {skipped}", file=sys.stderr)
    if not jobs:
        raise AudioError(f"{args.input}: holds no audio files")
    # A recipe mistake that shows only at some sample rate (a frequency above its ceiling, a folder
    # that is missing) stops the run here, before anything is written, rather than failing every file.
    for rate in _sample_rates(job.source for job in jobs):
        recipe.check(rate)
    if event.is_set():  # a signal while the recipe was read or the plan checked
        print(f"kemra: interrupted by {stop.name}; nothing was written", file=sys.stderr)
        return int(stop.status)
    for folder in (target, manifest.parent):
        try:
            folder.mkdir(parents=True, exist_ok=True)
        except OSError as exc:
            raise AudioError(f"{folder}: cannot create folder: {exc.strerror or exc}") from None
    kept = folders.Manifest(manifest, jobs)
    try:
        return _augment(args, stop, event, recipe, jobs, kept, time.perf_counter())
    finally:
        kept.close()


def _augment(args: argparse.Namespace, stop: Any, event: Any, recipe: Any, jobs: list[Any], kept: Any,
             started: float) -> int:
    import time

    from ..augment import folders
    from ..errors import AudioError
    from ..runs.batch import ClusterError

    bar, shown, warn = folders.progress_bar(len(jobs), sys.stderr)

    def emit(job: folders.Job, line: dict[str, Any], warnings: list[str]) -> None:
        kept.add(job, line)
        warn(warnings)

    def arrived(outcome: folders.Outcome) -> None:
        for line in outcome.lines:  # a cluster's task returns its copies' lines
            kept.add(outcome.job, line)
        outcome.lines = []
        shown(outcome)

    interrupted = False
    failure = None
    outcomes: list[folders.Outcome] = []
    try:
        if args.scheduler is not None:
            from .stopping import install, interrupting

            if stop is not None:
                interrupting(stop)  # waiting on the cluster's futures ends with KeyboardInterrupt
            try:
                outcomes = folders.run_cluster(jobs, recipe, args.scheduler, subtype=args.subtype, on_outcome=arrived)
            finally:
                if stop is not None:
                    install(stop)  # quiet again while the manifest is written
        else:
            outcomes = folders.run_jobs(jobs, recipe, jobs_at_once=max(1, args.jobs), subtype=args.subtype,
                                        on_outcome=arrived, stop=event, emit=emit)
    except ClusterError as exc:  # the copies of the tasks that returned are still listed
        failure = str(exc)
    except KeyboardInterrupt as exc:  # no handler of ours (another thread's run), or a cluster's wait
        outcomes = exc.args[0] if exc.args and isinstance(exc.args[0], list) else []
        interrupted = True
    finally:
        bar.close()
    if failure is not None and kept.count == 0:  # the cluster ran nothing: nothing to list
        raise AudioError(failure)
    # Whatever stopped the run, the manifest lists exactly the copies complete under their names.
    kept.write()
    print(folders.summary(outcomes, time.perf_counter() - started, len(jobs), kept.count) + f"; manifest: {kept.path}",
          file=sys.stderr)
    if failure is not None:
        print(f"kemra: error: {failure}", file=sys.stderr)
        return 1
    if interrupted or event.is_set():
        name = stop.name if stop is not None and event.is_set() else "SIGINT"
        print(f"kemra: interrupted by {name}: the copies finished are written and in the manifest; the copy being "
              "made and those not begun were not written", file=sys.stderr)
        return int(stop.status) if stop is not None and event.is_set() else 130
    return 1 if any(o.error is not None for o in outcomes) else 0


def _sample_rates(paths: Iterable[str]) -> list[int]:
    """The distinct sample rates of the files, from their headers; a file that cannot be opened is
    left to fail by name when its turn comes."""
    from ..audio.decoded import open_reader
    from ..audio.io import AudioError

    rates: set[int] = set()
    for path in paths:
        try:
            with open_reader(path) as reader:
                rates.add(reader.sample_rate)
        except AudioError:
            continue
    return sorted(rates)
