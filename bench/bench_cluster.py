# SPDX-License-Identifier: BSD-3-Clause
"""Folder mode on a Dask cluster: 200 small files through two local workers against --jobs 2.

The cluster is a scheduler and two single-threaded worker processes on 127.0.0.1, started
before the clock runs (as a cluster would already be running). Both sides run the code the
command line runs: `kemra.runs.folders.process_folder` with two jobs, and `kemra.runs.batch.process_files`
with a client, which adds what a cluster costs: one task per file through the scheduler, the
outcomes sent back, and the check that every worker computes the chain as this process does.

The cluster runs twice: with Dask's default settings, and with the settings of
scripts/dask/kemra-batch.yaml (what scripts/cluster.sh starts), which turn down the housekeeping
meant for clusters of tiny tasks. Each side runs three times, alternating, and the best wall time
counts (the machines are shared and noisy). The figure to watch is the overhead over --jobs 2, in
wall time and in CPU time of every process involved (which other load on the machine disturbs less).
"""

import io
import os
import resource
import sys
import tempfile
import time
from pathlib import Path

import dask
import yaml
from distributed import Client, LocalCluster

import bench_batch
from kemra.runs.batch import process_files, summary_text
from kemra.runs.folders import plan_folder_at
from kemra.runs.folders import process_folder

FILES = 200
SECONDS = bench_batch.SECONDS
CHAIN = bench_batch.CHAIN  # the folder benchmark's chain, so that the two compare
ROUNDS = 5


def make_folder(folder: Path) -> float:
    return bench_batch.make_folder(folder, FILES, SECONDS, seed=15)


def cpu_seconds() -> float:
    """User and system time of this process so far (every thread)."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def run_local(source: Path, target: Path) -> tuple[float, float]:
    """Wall and CPU seconds of `--jobs 2`."""
    cpu = cpu_seconds()
    summary = process_folder(source, target, CHAIN, jobs=2, stream=io.StringIO())
    assert not summary.failed, summary.failed[0].error
    return summary.wall_seconds, cpu_seconds() - cpu


def run_cluster(client: Client, source: Path, target: Path) -> tuple[float, float]:
    """Wall and CPU seconds of the cluster run: this process (client, scheduler, nannies) and the workers."""
    pairs = plan_folder_at(str(source), str(target)).pairs
    workers = client.run(cpu_seconds)
    cpu = cpu_seconds()
    started = time.perf_counter()
    outcomes = process_files(pairs, CHAIN, client)
    wall = time.perf_counter() - started
    cpu = cpu_seconds() - cpu
    cpu += sum(after - workers[address] for address, after in client.run(cpu_seconds).items())
    assert all(o.status == "processed" for o in outcomes), summary_text(outcomes, wall)
    return wall, cpu


SETTINGS = Path(__file__).resolve().parent.parent / "scripts" / "dask" / "kemra-batch.yaml"


def dotted(tree: dict, prefix: str = "") -> dict:
    """{"a.b": value} for {"a": {"b": value}}: dask.config.set replaces a nested dict whole."""
    flat = {}
    for key, value in tree.items():
        if isinstance(value, dict):
            flat.update(dotted(value, f"{prefix}{key}."))
        else:
            flat[f"{prefix}{key}"] = value
    return flat


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="kemra-bench-") as tmp:
        source = Path(tmp) / "in"
        source.mkdir()
        audio_seconds = make_folder(source)
        print(f"cluster: {FILES} files x {SECONDS:.0f} s stereo 48 kHz 16-bit WAV, chain of {len(CHAIN)} effects, "
              f"{os.cpu_count()} cores, best of {ROUNDS}")
        with SETTINGS.open() as f:
            batch_settings = dotted(yaml.safe_load(f))
        for label, settings in (("Dask's defaults", {}), (f"scripts/dask/{SETTINGS.name}", batch_settings)):
            local, remote = [], []
            # The nannies hand this process's settings to the worker processes they start.
            with dask.config.set(settings), \
                    LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                 dashboard_address="127.0.0.1:0") as cluster, Client(cluster) as client:
                for n in range(ROUNDS):
                    local.append(run_local(source, Path(tmp) / f"jobs-{n}"))
                    remote.append(run_cluster(client, source, Path(tmp) / f"cluster-{n}"))
            (local_wall, local_cpu), (remote_wall, remote_cpu) = min(local), min(remote)
            print(f" cluster with {label}:")
            for name, wall, cpu in (("--jobs 2", local_wall, local_cpu), ("2 workers", remote_wall, remote_cpu)):
                print(f"  {name:<10}{wall:7.2f} s wall, {FILES / wall:6.1f} files/s, "
                      f"real-time factor {audio_seconds / wall:5.0f}x, {cpu:6.2f} s CPU")
            print(f"  overhead of the cluster: {100 * (remote_wall / local_wall - 1):+.1f} % wall "
                  f"({1000 * (remote_wall - local_wall) / FILES:+.1f} ms a file; target within 15 %), "
                  f"{100 * (remote_cpu / local_cpu - 1):+.1f} % CPU (less sensitive to other load)")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
