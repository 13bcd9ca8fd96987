# SPDX-License-Identifier: BSD-3-Clause
"""Folder runs: the plan of (input, output) pairs, complete and checked before anything is
written, and its run on this machine, a few files at a time. Each file is the file layer's
`process_file` (`kemra.files`); a cluster runs the same plan and the same per-file step
(`kemra.batch`).
"""

from __future__ import annotations

import os
import sys
import threading
import time
from collections.abc import Iterator, Sequence
from concurrent.futures import FIRST_COMPLETED, Future, ThreadPoolExecutor, wait
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, TextIO

from ..audio.encodings import Encoding
from ..audio.io import AudioError, is_audio_file
from ..levels.landing import Levelling
from .files import FileResult, Interrupted, process_file
from .locations import base_name, join_location, local_path, remote_fs
from .progress import ProgressBar, count_text, duration_text

__all__ = ["Location", "FolderPlan", "Copies", "plan_folder", "plan_copies", "list_folder", "target_name", "copy_name",
           "check_plan", "process_pair", "process_folder", "plan_folder_at", "BatchSummary", "Shown"]

# A location of a folder run: a path, or (on a cluster) the URL of an fsspec file system.
Location = Path | str


@dataclass
class FolderPlan:
    """The (input, output) pairs of a folder run, complete before anything is written, and what
    the walk left out."""

    pairs: list[tuple[Location, Location]]
    skipped_folders: list[Location] = field(default_factory=list)  # not entered without -r
    skipped_links: list[Location] = field(default_factory=list)  # links to folders: never followed
    skipped_hidden: list[Location] = field(default_factory=list)  # hidden folders: never entered
    skipped_files: list[Location] = field(default_factory=list)  # not audio by their extension
    skipped_broken: list[Location] = field(default_factory=list)  # links to nothing, or to themselves
    root: str | None = None  # the output folder's real path, which every output must stay inside
    # A run writing numbered copies (`kemra augment`): each pair's target stands for `copies`
    # outputs, copy_name(target, k, copy_extension) for k = 0, 1, ..., named only when asked for.
    copies: int | None = None
    copy_extension: str | None = None

    def skipped_text(self) -> str:
        """What was left out and why, or "" ("2 subfolders (a, b) (-r/--recursive enters ...)")."""
        parts = []
        if self.skipped_folders:
            parts.append(f"{count_text(len(self.skipped_folders), 'subfolder')} ({_names(self.skipped_folders)}) "
                         "(-r/--recursive enters subfolders)")
        if self.skipped_links:
            parts.append(f"{count_text(len(self.skipped_links), 'linked folder')} ({_names(self.skipped_links)}; "
                         "symbolic links to folders are not followed)")
        if self.skipped_hidden:
            parts.append(f"{count_text(len(self.skipped_hidden), 'hidden folder')} ({_names(self.skipped_hidden)})")
        if self.skipped_broken:
            parts.append(f"{count_text(len(self.skipped_broken), 'link')} that "
                         f"{'leads' if len(self.skipped_broken) == 1 else 'lead'} nowhere "
                         f"({_names(self.skipped_broken)})")
        if self.skipped_files:
            parts.append(f"{count_text(len(self.skipped_files), 'file')} that {'is' if len(self.skipped_files) == 1 else 'are'} "
                         f"not audio by extension ({_names(self.skipped_files)})")
        return " and ".join(parts)

    def shared_outputs(self) -> dict[int, Location]:
        """Pair index -> the earlier input whose output it would also be (a.wav and a.flac
        both converted to a.mp3, or an output that is a link to another output)."""
        owner: dict[str, Location] = {}
        shared = {}
        for index, (source, target) in enumerate(self.pairs):
            key = str(target) if "://" in str(target) else os.path.realpath(target)
            first = owner.setdefault(key, source)
            if first != source:
                shared[index] = first
        return shared


class Copies(Sequence[str]):
    """The numbered copies of one input, as paths: named when asked for, so that a run of a
    billion copies plans as quickly as a run of one."""

    def __init__(self, target: str, count: int, extension: str | None) -> None:
        self.target, self.number, self.extension = target, count, extension

    def __len__(self) -> int:
        return self.number

    def __getitem__(self, copy: int) -> str:  # type: ignore[override]
        if not 0 <= copy < self.number:
            raise IndexError(copy)
        return copy_name(self.target, copy, self.extension)

    def __iter__(self) -> Iterator[str]:
        return (copy_name(self.target, k, self.extension) for k in range(self.number))

    def __reduce__(self) -> tuple[type, tuple[str, int, str | None]]:
        return Copies, (self.target, self.number, self.extension)


def copy_name(name: str, copy: int, extension: str | None = None) -> str:
    """Copy number `copy` of `name` (a file name or a path): `_copy` added to its stem, and
    `extension` instead of its own when given (`speech/a.wav` -> `speech/a_3.wav`)."""
    stem, dot, ext = name.rpartition(".")
    if not dot or "/" in ext or os.sep in ext:
        stem, ext = name, ""
    ext = extension if extension is not None else ext
    return f"{stem}_{copy}.{ext}" if ext else f"{stem}_{copy}"


def _copy_key(name: str) -> tuple[tuple[str, str], int] | None:
    """(what every copy of one input shares, the copy's number) of a file name in copy_name's
    form, or None: `a_12.wav` -> (("a", "wav"), 12)."""
    stem, dot, ext = name.rpartition(".")
    if not dot:
        stem, ext = name, ""
    base, underscore, digits = stem.rpartition("_")
    if not underscore or not (digits.isascii() and digits.isdigit()) or (len(digits) > 1 and digits[0] == "0"):
        return None
    return (base, ext), int(digits)


def _names(paths: Sequence[Location], shown: int = 3) -> str:
    names = ", ".join(_base_name(p) for p in paths[:shown])
    return names + (f", and {len(paths) - shown} more" if len(paths) > shown else "")


def _base_name(location: Location) -> str:
    return str(location).rstrip("/").rsplit("/", 1)[-1]


def plan_folder(source_dir: str | Path, target_dir: str | Path, *, recursive: bool = False,
                extension: str | None = None) -> FolderPlan:
    """The (input, output) pairs of a folder run, in name order; outputs mirror subfolders.

    With `extension`, every output gets that extension (a conversion). A target folder inside
    the source folder is not walked into. Raises AudioError, before anything is written, when an
    output would land on an input of the run or outside `target_dir` (see `check_plan`)."""
    target_dir = Path(target_dir)
    plan = list_folder(source_dir, recursive=recursive, extension=extension, skip=target_dir)
    plan.pairs = [(source, target_dir / relative) for source, relative in plan.pairs]
    check_plan(plan, target_dir)
    plan.root = os.path.realpath(target_dir)
    return plan


def plan_copies(source: str | Path, target_dir: str | Path, copies: int, *, recursive: bool = False,
                extension: str | None = None, others: Sequence[tuple[str | Path, str]] = ()) -> FolderPlan:
    """The plan of a run writing `copies` numbered copies of every audio file of `source` (a
    file, or a folder walked as `plan_folder` walks it) into `target_dir`, checked as
    `check_plan` checks every plan: each pair's target is the input's path under `target_dir`,
    standing for its copies (`Copies`)."""
    source, target_dir = Path(source), Path(target_dir)
    if source.is_file():
        plan = FolderPlan([(source, target_dir / source.name)])
    elif source.is_dir():
        plan = list_folder(source, recursive=recursive, skip=target_dir)
        plan.pairs = [(path, target_dir / relative) for path, relative in plan.pairs]
    else:
        raise AudioError(f"{source}: no such file or folder")
    plan.copies, plan.copy_extension = copies, extension
    check_plan(plan, target_dir, others)
    plan.root = os.path.realpath(target_dir)
    return plan


def list_folder(source_dir: str | Path, *, recursive: bool = False, extension: str | None = None,
                skip: str | Path | None = None) -> FolderPlan:
    """The walk of `plan_folder`: pairs of (input, output path relative to the output folder).
    The folder `skip` (the output folder) is not walked into."""
    plan = FolderPlan([])
    skip_real = os.path.realpath(skip) if skip is not None else None

    def walk(folder: Path, relative: Path) -> None:
        try:
            entries = sorted(os.scandir(folder), key=lambda e: e.name)
        except OSError as exc:
            raise AudioError(f"{folder}: cannot read folder: {exc.strerror or exc}") from None
        for entry in entries:
            path = Path(entry.path)
            try:
                broken = entry.is_symlink() and not os.path.exists(path)
                is_dir = not broken and entry.is_dir()
            except OSError:
                broken, is_dir = True, False
            if broken:
                plan.skipped_broken.append(path)
            elif is_dir:
                if os.path.realpath(path) == skip_real:
                    continue
                if entry.is_symlink():
                    plan.skipped_links.append(path)
                elif entry.name.startswith("."):
                    plan.skipped_hidden.append(path)
                elif recursive:
                    walk(path, relative / entry.name)
                else:
                    plan.skipped_folders.append(path)
            elif entry.is_file() and is_audio_file(path):
                plan.pairs.append((path, relative / target_name(entry.name, extension)))
            else:
                plan.skipped_files.append(path)

    walk(Path(source_dir), Path())
    return plan


def target_name(name: str, extension: str | None) -> str:
    """An output's file name: the input's, with `extension` instead of its own when given."""
    return name if extension is None else f"{name.rpartition('.')[0] or name}.{extension}"


def check_plan(plan: FolderPlan, target_dir: str | Path, others: Sequence[tuple[str | Path, str]] = ()) -> None:
    """Refuses the whole run, in one line, when an output resolves (through links, or as a hard
    link) to an input of the run, or to a place outside `target_dir`: a link planted in the
    output folder, or input and output folders nested so that one input's output is another
    input. Checked before any file is written, as outputs are written through links.

    For a run of numbered copies, two inputs whose copies would have the same names are refused
    too, and the copies are never listed one by one: only those that exist (found by listing
    each output folder once) can lead anywhere but into their folder, whose real path is checked
    for the others. `others` are further files the run writes, anywhere, as (path, what it is):
    each must not be an input or an output, nor a folder, nor lie under a file."""
    ids: dict[tuple[int, int], Location] = {}
    reals: dict[str, Location] = {}
    for source, _ in plan.pairs:
        if "://" in str(source):  # a URL: no links to follow
            reals[str(source)] = source
            continue
        reals[os.path.realpath(source)] = source
        try:
            st = os.stat(source)
            ids[(st.st_dev, st.st_ino)] = source
        except OSError:
            pass
    root = os.path.realpath(target_dir)
    problems: list[str] = []
    more = 0  # outputs refused beyond those in `problems`
    real_folders: dict[str, str] = {}
    listings: dict[str, dict[tuple[str, str], list[int]]] = {}
    written: dict[tuple[str, Any], int] = {}  # (real folder, name or copy key) -> the pair writing it

    def real_folder(folder: str) -> str:
        if folder not in real_folders:
            real_folders[folder] = os.path.realpath(folder)
        return real_folders[folder]

    def existing_copies(folder: str) -> dict[tuple[str, str], list[int]]:
        if folder not in listings:
            found: dict[tuple[str, str], list[int]] = {}
            try:
                with os.scandir(folder) as entries:
                    for entry in entries:
                        key = _copy_key(entry.name)
                        if key is not None:
                            found.setdefault(key[0], []).append(key[1])
            except OSError:  # not there yet, or not a folder: nothing in it to lead elsewhere
                pass
            listings[folder] = {key: sorted(numbers) for key, numbers in found.items()}
        return listings[folder]

    def problem_of(source: Location, target: Location) -> str | None:
        """What is wrong with writing `target`, an output that exists (perhaps as a link)."""
        real = os.path.realpath(target)
        hit = _input_at(target, real, reals, ids)
        if hit is not None:
            if os.path.abspath(hit) == os.path.abspath(target):
                return f"{target}: is an input of this run, and the output of {source} would replace it"
            if real == os.path.realpath(hit):
                return f"{target}: {_link_kind(target)} the input {hit}"
            return f"{target}: is a hard link to the input {hit}"
        if not _inside(real, root):
            return f"{target}: {_link_kind(target)} {real}, outside {target_dir}"
        return None

    for index, (source, target) in enumerate(plan.pairs):
        if "://" in str(target):
            if str(target) in reals:
                problems.append(f"{target}: is an input of this run, and the output of {source} would replace it")
            continue
        folder, name = os.path.split(str(target))
        real = real_folder(folder)
        if plan.copies is None:
            written.setdefault((real, name), index)
            existing = [target] if os.path.lexists(target) else []
            missing = [] if existing else [target]
            missing_count = len(missing)
        else:
            key = _copy_key(copy_name(name, 0, plan.copy_extension))
            assert key is not None
            first = written.setdefault((real, key[0]), index)
            if first != index:
                problems.append(f"{copy_name(str(target), 0, plan.copy_extension)}: would be a copy of both "
                                f"{plan.pairs[first][0]} and {source}")
                more += plan.copies - 1
                continue
            numbers = [k for k in existing_copies(folder).get(key[0], []) if k < plan.copies]
            existing = [copy_name(str(target), k, plan.copy_extension) for k in numbers]
            gap = next((k for k, n in enumerate(numbers) if k != n), len(numbers))
            missing = [copy_name(str(target), gap, plan.copy_extension)] if gap < plan.copies else []
            missing_count = plan.copies - len(numbers)
        for output in existing:
            found = problem_of(source, output)
            if found is not None:
                problems.append(found)
        if missing and not _inside(real, root):
            problems.append(f"{missing[0]}: {_link_kind(missing[0])} "
                            f"{os.path.join(real, os.path.basename(missing[0]))}, outside {target_dir}")
            more += missing_count - 1

    for other, what in others:
        problem = _other_problem(str(other), what, reals, ids, plan, written, real_folder)
        if problem is not None:
            problems.append(problem)
    if problems:
        refused = len(problems) - 1 + more
        tail = f" ({count_text(refused, 'more output')} refused too)" if refused else ""
        raise AudioError(f"{problems[0]}; nothing was written{tail}")


def blocking_file(folder: str | Path) -> str | None:
    """The nearest of `folder` and the folders above it that exists, when it is not a folder
    (so that `folder` cannot be made); None when `folder` is or can be made a folder."""
    folder = str(folder)
    while folder and not os.path.lexists(folder):
        parent = os.path.dirname(folder)
        if parent == folder:
            break
        folder = parent
    return folder if folder and os.path.lexists(folder) and not os.path.isdir(folder) else None


def _input_at(path: Location, real: str, reals: dict[str, Location],
              ids: dict[tuple[int, int], Location]) -> Location | None:
    """The input that writing `path` (whose resolved path is `real`) would replace: the same path
    after links, or the same file under another name (a hard link); None when there is none."""
    hit = reals.get(real)
    if hit is None:
        try:
            st = os.stat(path)
            hit = ids.get((st.st_dev, st.st_ino))
        except OSError:
            pass
    return hit


def _other_problem(other: str, what: str, reals: dict[str, Location], ids: dict[tuple[int, int], Location],
                   plan: FolderPlan, written: dict[tuple[str, Any], int], real_folder: Any) -> str | None:
    """What is wrong with writing `other` (a manifest, a report) beside the plan's outputs."""
    if os.path.isdir(other):
        return f"{other}: cannot write {what} there: it is a folder"
    blocked = blocking_file(os.path.dirname(other))
    if blocked is not None:
        return f"{other}: cannot write {what} there: {blocked} is not a folder"
    real = os.path.realpath(other)
    hit = _input_at(other, real, reals, ids)
    if hit is not None:
        same = os.path.abspath(hit) == os.path.abspath(other)
        return f"{other}: is an input of this run{'' if same else f' ({hit})'}, and {what} would replace it"
    folder, name = real_folder(os.path.dirname(real)), os.path.basename(real)
    if plan.copies is None:
        if (folder, name) in written:
            return f"{other}: is also an output of this run; {what} cannot go there"
        return None
    key = _copy_key(name)
    if key is not None and key[1] < plan.copies and (folder, key[0]) in written:
        return f"{other}: is also a copy this run writes; {what} cannot go there"
    return None


def _inside(real: str, root: str) -> bool:
    return os.path.commonpath([root, real]) == root


def _link_kind(target: Location) -> str:
    return "is a symbolic link to" if os.path.islink(target) else "leads through a symbolically linked folder to"


def process_pair(source: Location, target: Location, specs: Sequence[dict[str, Any]], *,
                 shared_with: Location | None = None, inside: str | None = None,
                 stop: threading.Event | None = None, **options: Any) -> FileResult:
    """One file of a folder run, the step every runner (the local pool, a cluster's worker) takes:
    `process_file` with `options`, its failure returned as the result's one-line error.

    `inside` is the plan's `root`: a link planted after the plan was made, taking the output
    out of the output folder, is refused for this file."""
    try:
        if shared_with is not None:
            raise AudioError(f"{source}: its output {target} is also the output of {shared_with}")
        if inside is not None and not _inside(os.path.realpath(target), inside):
            raise AudioError(f"{target}: {_link_kind(target)} {os.path.realpath(target)}, outside the output "
                             f"folder {inside}; not written")
        return process_file(source, target, specs, stop=stop, **options)
    except AudioError as exc:
        return FileResult(Path(source), Path(target), error=str(exc))
    except Interrupted:
        return FileResult(Path(source), Path(target), interrupted=True)


def process_folder(source_dir: str | Path, target_dir: str | Path, specs: Sequence[dict[str, Any]], *,
                   recursive: bool = False, extension: str | None = None, plan: FolderPlan | None = None,
                   jobs: int = 1, block_size: int = 2048, workers: int = 1, subtype: str | None = None,
                   no_clobber: bool = False, stop: threading.Event | None = None,
                   stream: TextIO | None = None, levelling: Levelling | None = None,
                   encoding: Encoding | None = None) -> BatchSummary:
    """Processes every audio file of a folder (the pairs of `plan`, made here when not given),
    `jobs` files at a time.

    A file that fails is reported on `stream` (standard error by default) and counted; the
    others go on. When `stop` is set, files not started are dropped and running ones stop
    within a fraction of a second, writing nothing. The core releases the interpreter lock
    while it runs, and libsndfile while it reads and writes, so the threads overlap.
    """
    if plan is None:
        plan = plan_folder(source_dir, target_dir, recursive=recursive, extension=extension)
    stop = stop if stop is not None else threading.Event()
    out = stream if stream is not None else sys.stderr
    bar = ProgressBar(len(plan.pairs), out)
    results: list[FileResult] = []
    started = time.perf_counter()
    shown = Shown(bar)
    shared, root = plan.shared_outputs(), plan.root
    options = dict(block_size=block_size, workers=workers, subtype=subtype, no_clobber=no_clobber,
                   levelling=levelling, encoding=encoding)

    def one(index: int, source: Location, target: Location) -> FileResult:
        try:
            return process_pair(source, target, specs, shared_with=shared.get(index), inside=root, stop=stop,
                                **options)
        except Exception as exc:  # one file's unforeseen failure must not stop the others
            return FileResult(Path(source), Path(target), error=f"{source}: {type(exc).__name__}: {exc}")

    bar.draw()
    not_started = 0
    pool = ThreadPoolExecutor(max_workers=max(1, jobs))
    try:
        pending: set[Future[FileResult]] = {pool.submit(one, i, s, t) for i, (s, t) in enumerate(plan.pairs)}
        while pending:
            done, pending = wait(pending, timeout=0.1, return_when=FIRST_COMPLETED)
            for future in done:
                if future.cancelled():
                    not_started += 1
                    continue
                result = future.result()
                results.append(result)
                shown(result)
            if stop.is_set():
                for future in pending:
                    future.cancel()
    except BaseException:
        stop.set()  # KeyboardInterrupt without the command line's handlers: stop the running files too
        raise
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
        bar.close()
    results.sort(key=lambda r: str(r.source))
    return BatchSummary(results, time.perf_counter() - started, plan, not_started)


# --- progress and summaries of a folder run ---------------------------------------------------

@dataclass


class BatchSummary:
    results: list[FileResult]
    wall_seconds: float
    plan: FolderPlan
    not_started: int = 0
    not_finished: int = 0  # a cluster's: cancelled or lost with the scheduler, maybe part-way on a worker
    error: str | None = None  # why the run as a whole ended early (one line naming the culprit)

    @property
    def failed(self) -> list[FileResult]:
        return [r for r in self.results if r.error is not None]

    @property
    def skipped(self) -> list[FileResult]:
        return [r for r in self.results if r.skipped is not None]

    @property
    def interrupted(self) -> list[FileResult]:
        return [r for r in self.results if r.interrupted]

    @property
    def audio_seconds(self) -> float:
        return sum(r.seconds for r in self.results if r.done)

    def text(self) -> str:
        ok = sum(1 for r in self.results if r.done)
        total = len(self.plan.pairs)
        rtf = self.audio_seconds / self.wall_seconds if self.wall_seconds > 0 else float("inf")
        extra = ""
        if self.failed:
            extra += f", {len(self.failed)} failed"
        if self.skipped:
            extra += f", {len(self.skipped)} skipped (output exists)"
        if self.interrupted:
            extra += f", {len(self.interrupted)} stopped part-way (not written)"
        if self.not_started:
            extra += f", {self.not_started} not started"
        if self.not_finished:
            extra += f", {self.not_finished} not finished"
        line = (f"{ok} of {total} files processed{extra}; {duration_text(self.audio_seconds)} of audio in "
                f"{self.wall_seconds:.2f} s wall time, real-time factor {rtf:.1f}x")
        skipped = self.plan.skipped_text()
        if skipped:
            line += f"\nkemra: skipped {skipped}"
        return line


class Shown:
    """Shows each finished file's error and warnings above the progress bar, and advances it; a
    warning that several files share (a value out of range at one rate) is shown once."""

    def __init__(self, bar: ProgressBar) -> None:
        self.bar = bar
        self.said: set[str] = set()

    def __call__(self, result: FileResult) -> None:
        if result.error is not None:
            self.bar.note(f"kemra: error: {result.error}")
        for line in result.warnings():
            if line not in self.said:
                self.said.add(line)
                self.bar.note(f"kemra: warning: {line}")
        self.bar.advance(result.error is not None)


# --- folders that may be URLs (a cluster's runs) --------------------------------------------------

def plan_folder_at(source_dir: str, target_dir: str, *, recursive: bool = False,
                extension: str | None = None) -> FolderPlan:
    """The folder plan of a run whose folders may be URLs: a local run's own
    (`plan_folder`) for paths, and the same walk over an fsspec file system
    otherwise, giving the same pairs, the same skipped entries and the same refusals."""
    source_local, target_local = local_path(source_dir), local_path(target_dir)
    if source_local is not None:
        if not source_local.is_dir():
            raise AudioError(f"{source_dir}: " + ("not a folder" if source_local.exists() else "no such folder"))
        if target_local is not None:
            return plan_folder(source_local, target_local, recursive=recursive, extension=extension)
        plan = list_folder(source_local, recursive=recursive, extension=extension)
    else:
        fs, path = _remote_of(source_dir)
        if not fs.isdir(path):
            raise AudioError(f"{source_dir}: " + ("not a folder" if fs.exists(path) else "no such folder"))
        plan = _list_remote(fs, path, source_dir, target_dir.rstrip("/"), recursive, extension)
    if target_local is not None:
        plan.pairs = [(s, target_local / str(relative)) for s, relative in plan.pairs]
    else:
        fs, path = _remote_of(target_dir)
        if fs.isfile(path):
            raise AudioError(f"{target_dir}: is a file; with a folder IN, OUT must be a folder")
        plan.pairs = [(s, join_location(target_dir, str(relative))) for s, relative in plan.pairs]
    check_plan(plan, target_local if target_local is not None else target_dir)
    if target_local is not None:
        plan.root = os.path.realpath(target_local)
    return plan


def _remote_of(location: str) -> tuple[Any, str]:
    remote = remote_fs(location)
    assert remote is not None, location
    return remote


def _list_remote(fs: Any, path: str, url: str, skip: str, recursive: bool,
                 extension: str | None) -> FolderPlan:
    """`list_folder` over a remote file system: (input URL, output path relative
    to the output folder) in name order. `skip` is the output folder's URL, not walked into."""
    plan = FolderPlan([])

    def walk(folder: str, folder_url: str, relative: str) -> None:
        try:
            entries = sorted(fs.ls(folder, detail=True), key=lambda e: base_name(e["name"]))
        except OSError as exc:
            raise AudioError(f"{folder_url}: cannot read folder: {exc.strerror or exc}") from None
        for entry in entries:
            name = base_name(entry["name"])
            location = join_location(folder_url, name)
            if entry.get("type") == "directory":
                if location.rstrip("/") == skip:
                    continue
                if name.startswith("."):
                    plan.skipped_hidden.append(location)
                elif recursive:
                    walk(entry["name"], location, f"{relative}{name}/")
                else:
                    plan.skipped_folders.append(location)
            elif entry.get("type") == "file" and is_audio_file(Path(name)):
                plan.pairs.append((location, relative + target_name(name, extension)))
            else:
                plan.skipped_files.append(location)

    walk(path, url.rstrip("/"), "")
    return plan
