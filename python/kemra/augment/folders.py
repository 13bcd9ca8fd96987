# SPDX-License-Identifier: BSD-3-Clause
"""Augmenting folders: `kemra augment IN OUT --recipe r.json --copies K`.

Every audio file of IN gets K augmented copies in OUT, under its own relative path with the
copy's number added (`speech/a.wav` -> `speech/a_0.wav`, `speech/a_1.wav`, ...), and one line per
copy in a JSON-lines manifest saying what was applied. A copy's seed comes from the input's
relative path and the copy's number alone, so a file gets the same copies whatever else the folder
holds, in whatever order or on whichever machine it is done. Files are written as the file layer
writes them (a temporary name, renamed when complete). A run on this machine takes `jobs` files at
a time on threads; with a Dask scheduler, every input file is one task on the cluster.
"""

from __future__ import annotations

import contextlib
import functools
import hashlib
import json
import os
import sys
from collections.abc import Callable, Sequence
from concurrent.futures import FIRST_COMPLETED, Future, ThreadPoolExecutor, wait
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, TextIO

import numpy as np

from ..audio_io import AudioError, AudioReader, AudioWriter, FLOAT_SUBTYPES, LOSSY_SUBTYPES, output_format, \
    output_subtype
from ..folders import list_folder
from ..progress import ProgressBar, count_text
from .recipe import Node, from_dict
from .steps import RecipeError

__all__ = ["Job", "Outcome", "plan_jobs", "copy_seed", "copy_name", "augment_file", "run_jobs", "run_cluster",
           "write_manifest", "with_absolute_folders", "MANIFEST"]

MANIFEST = "manifest.jsonl"


@dataclass
class Job:
    """One input file and where its copies go."""

    source: str  # path of the input
    relative: str  # its path under IN, with "/" between folders: what seeds its copies
    targets: list[str]  # path of each copy, in the copies' order
    relative_targets: list[str]


@dataclass
class Outcome:
    job: Job
    lines: list[dict[str, Any]] = field(default_factory=list)  # manifest lines of the copies written
    error: str | None = None


def copy_seed(relative: str, copy: int) -> int:
    """The seed of copy `copy` of the input at `relative` (a path under IN, "/" between folders)."""
    digest = hashlib.sha256(f"{relative}\0{copy}".encode("utf-8", "surrogateescape")).digest()
    return int.from_bytes(digest[:8], "little") >> 1


def copy_name(relative: str, copy: int, extension: str | None) -> str:
    stem, dot, ext = relative.rpartition(".")
    if not dot or "/" in ext:
        stem, ext = relative, ""
    ext = extension if extension is not None else ext
    return f"{stem}_{copy}.{ext}" if ext else f"{stem}_{copy}"


def plan_jobs(source: str | Path, target_dir: str | Path, copies: int, *, recursive: bool = False,
              extension: str | None = None) -> tuple[list[Job], str]:
    """The jobs of a run over a file or a folder, in name order, and what the walk left out ("")."""
    source, target_dir = Path(source), Path(target_dir)
    if source.is_file():
        found = [(source, source.name)]
        skipped = ""
    elif source.is_dir():
        plan = list_folder(source, recursive=recursive, skip=target_dir)
        found = [(Path(s), Path(r).as_posix()) for s, r in plan.pairs]
        skipped = plan.skipped_text()
    else:
        raise AudioError(f"{source}: no such file or folder")
    jobs = []
    for path, relative in found:
        names = [copy_name(relative, k, extension) for k in range(copies)]
        jobs.append(Job(str(path), relative, [str(target_dir / n) for n in names], names))
    return jobs, skipped


def with_absolute_folders(data: Any, base: str | Path) -> Any:
    """A recipe's dict with every "folder" resolved against `base`, for workers elsewhere."""
    if isinstance(data, list):
        return [with_absolute_folders(item, base) for item in data]
    if not isinstance(data, dict):
        return data
    out = {}
    for key, value in data.items():
        if key == "folder" and isinstance(value, str):
            value = os.path.abspath(os.path.join(base, value))
        elif key == "folder" and isinstance(value, dict) and isinstance(value.get("choice"), list):
            value = {"choice": [os.path.abspath(os.path.join(base, v)) if isinstance(v, str) else v
                                for v in value["choice"]]}
        else:
            value = with_absolute_folders(value, base)
        out[key] = value
    return out


def _writable(audio: np.ndarray, subtype: str) -> tuple[np.ndarray, int]:
    """What to write for `audio` in `subtype`, and how many samples were clipped to full scale."""
    if subtype in FLOAT_SUBTYPES:
        return audio, 0
    data = np.nan_to_num(audio, nan=0.0, posinf=1.0, neginf=-1.0)
    if subtype in LOSSY_SUBTYPES:
        return data, 0
    beyond = int(np.count_nonzero((data < -1.0) | (data > 1.0)))
    return (np.clip(data, -1.0, 1.0) if beyond else data), beyond


def augment_file(job: Job, recipe: Node, subtype: str | None = None) -> Outcome:
    """Reads one input, writes its copies; a failure is the outcome's one-line error."""
    outcome = Outcome(job)
    try:
        with AudioReader(job.source) as reader:
            pieces = []
            while len(chunk := reader.read(1 << 16)):
                pieces.append(chunk.copy())
            rate, channels, source_subtype = reader.sample_rate, reader.channels, reader.subtype
        audio = np.concatenate(pieces) if pieces else np.zeros((0, channels), dtype=np.float32)
        for copy, (target, relative) in enumerate(zip(job.targets, job.relative_targets, strict=True)):
            seed = copy_seed(job.relative, copy)
            out, record = recipe(audio, rate, seed=seed, return_parameters=True)
            fmt = output_format(target)
            chosen = output_subtype(fmt, subtype, source_subtype, target)
            data, clipped = _writable(out, chosen)
            writer = AudioWriter(Path(target), rate, channels, fmt, chosen)
            try:
                writer.write(data)
                writer.commit()
            except BaseException:
                writer.abort()
                raise
            line: dict[str, Any] = {"source": job.relative, "output": relative, "copy": copy, "seed": seed,
                                    "recipe_seed": record["recipe_seed"], "sample_rate": rate, "frames": len(out),
                                    "steps": record["steps"]}
            if clipped:
                line["clipped"] = clipped
            outcome.lines.append(line)
    except (AudioError, RecipeError) as exc:
        outcome.error = str(exc) if str(exc).startswith(job.source) else f"{job.source}: {exc}"
    except (RuntimeError, ValueError, MemoryError) as exc:
        outcome.error = f"{job.source}: {type(exc).__name__}: {str(exc).splitlines()[0] if str(exc) else ''}"
    return outcome


def run_jobs(jobs: Sequence[Job], recipe: Node, *, jobs_at_once: int = 1, subtype: str | None = None,
             on_outcome: Callable[[Outcome], None] | None = None) -> list[Outcome]:
    """Runs the jobs here, `jobs_at_once` files at a time; outcomes in the jobs' order. Ctrl-C
    lets the files being written finish, drops the others and raises KeyboardInterrupt with the
    outcomes so far as its argument."""
    outcomes: dict[int, Outcome] = {}
    pool = ThreadPoolExecutor(max_workers=max(1, jobs_at_once))
    futures: dict[Future[Outcome], int] = {}
    try:
        futures = {pool.submit(augment_file, job, recipe, subtype): i for i, job in enumerate(jobs)}
        pending = set(futures)
        while pending:
            done, pending = wait(pending, timeout=0.1, return_when=FIRST_COMPLETED)
            for future in done:
                outcomes[futures[future]] = future.result()
                if on_outcome is not None:
                    on_outcome(outcomes[futures[future]])
    except KeyboardInterrupt:
        for future in futures:
            future.cancel()
        pool.shutdown(wait=True)
        for future, index in futures.items():
            if future.done() and not future.cancelled() and index not in outcomes:
                outcomes[index] = future.result()
        raise KeyboardInterrupt([outcomes[i] for i in sorted(outcomes)]) from None
    finally:
        pool.shutdown(wait=True)
    return [outcomes[i] for i in range(len(jobs))]


def write_manifest(path: str | Path, outcomes: Sequence[Outcome]) -> int:
    """Writes one JSON line per copy written, sorted by input and copy, replacing `path` only when
    complete; returns the count."""
    lines = sorted((line for o in outcomes for line in o.lines), key=lambda line: (line["source"], line["copy"]))
    path = Path(path)
    temporary = path.with_name(f".{path.name}.{os.getpid()}.part")
    try:
        with open(temporary, "w", encoding="utf-8") as out:
            for line in lines:
                out.write(json.dumps(line) + "\n")
        os.replace(temporary, path)
    except OSError as exc:
        with contextlib.suppress(OSError):
            temporary.unlink()
        raise AudioError(f"{path}: cannot write the manifest: {exc.strerror or exc}") from None
    return len(lines)


# ---------------------------------------------------------------------------------------------
# On a Dask cluster


@functools.lru_cache(maxsize=8)
def _recipe_of(text: str) -> Node:
    # One recipe per worker and recipe, so that the impulse responses and noises it reads are
    # read once per worker, not once per task.
    return from_dict(json.loads(text))


def _task(job: Job, recipe_text: str, subtype: str | None) -> Outcome:
    return augment_file(job, _recipe_of(recipe_text), subtype)


def fingerprint(recipe_text: str) -> str:
    """A digest of what the recipe makes of a fixed signal, with the package version: two
    processes with equal fingerprints augment the same way, bit for bit."""
    from .. import __version__

    recipe = _recipe_of(recipe_text)
    signal = np.random.default_rng(15).uniform(-0.5, 0.5, (16000, 2)).astype(np.float32)
    digest = hashlib.sha256()
    for seed in range(4):
        try:
            digest.update(np.ascontiguousarray(recipe(signal, 16000, seed=seed)).tobytes())
        except RecipeError as exc:
            return f"cannot run the recipe: {exc}"
    return f"kemra {__version__}, recipe output {digest.hexdigest()[:16]}"


def run_cluster(jobs: Sequence[Job], recipe: Node, scheduler: str, *, subtype: str | None = None,
                on_outcome: Callable[[Outcome], None] | None = None, stream: TextIO | None = None) -> list[Outcome]:
    """Runs the jobs on the Dask cluster at `scheduler`, one task per input file; the paths must
    be the same on the workers (a shared file system). Raises ClusterError when the cluster
    cannot run them, KeyboardInterrupt (with the outcomes so far) on Ctrl-C."""
    from ..batch import ClusterError, connect

    client = connect(scheduler, stream if stream is not None else sys.stderr)
    from distributed import as_completed

    text = json.dumps(recipe.to_dict(), sort_keys=True)
    outcomes: dict[int, Outcome] = {}
    futures: list[Any] = []
    try:
        try:
            client.wait_for_workers(1, timeout=10.0)
        except TimeoutError:
            raise ClusterError(f"the scheduler at {scheduler} has no workers (none joined within 10 s)") from None
        here = fingerprint(text)
        for address, theirs in sorted(client.run(fingerprint, text).items()):
            if theirs != here:
                raise ClusterError(f"worker {address} augments differently ({theirs}; here: {here}); install the "
                                   "same kemra-core and packages on every worker, with the recipe's folders")
        futures = client.map(_task, list(jobs), recipe_text=text, subtype=subtype, pure=False, retries=2)
        index_of = {future.key: index for index, future in enumerate(futures)}
        for future in as_completed(futures):  # type: ignore[no-untyped-call, unused-ignore]
            index = index_of[future.key]
            try:
                outcome = future.result()
            except Exception as exc:
                outcome = Outcome(jobs[index], error=f"{jobs[index].source}: {type(exc).__name__}: {exc}")
            outcomes[index] = outcome
            if on_outcome is not None:
                on_outcome(outcome)
    except KeyboardInterrupt:
        with contextlib.suppress(Exception):
            client.cancel([f for f in futures if not f.done()], force=True)  # type: ignore[no-untyped-call, unused-ignore]
        raise KeyboardInterrupt([outcomes[i] for i in sorted(outcomes)]) from None
    finally:
        with contextlib.suppress(Exception):
            client.close()  # type: ignore[no-untyped-call, unused-ignore]
    return [outcomes[i] for i in range(len(jobs))]


def summary(outcomes: Sequence[Outcome], seconds: float, total: int) -> str:
    written = sum(len(o.lines) for o in outcomes)
    failed = sum(o.error is not None for o in outcomes)
    copies = "1 copy" if written == 1 else f"{written} copies"
    text = f"kemra: {copies} of {count_text(total, 'input file')} written in {seconds:.1f} s"
    return text + (f"; {count_text(failed, 'file')} failed" if failed else "")


def progress_bar(total: int, stream: TextIO) -> tuple[ProgressBar, Callable[[Outcome], None]]:
    """A bar counting input files, and the callback that shows each outcome's error above it."""
    bar = ProgressBar(total, stream)

    def shown(outcome: Outcome) -> None:
        if outcome.error is not None:
            bar.note(f"kemra: error: {outcome.error}")
        bar.advance(outcome.error is not None)

    return bar, shown
