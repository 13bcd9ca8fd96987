# SPDX-License-Identifier: BSD-3-Clause
"""Batch processing on a Dask cluster: a real scheduler and two workers as processes on 127.0.0.1.

Every cluster output is compared with what the file layer writes locally: the same format,
sample format and rate, and the same stored samples bit for bit. (Not the same bytes: libsndfile
stamps float WAV files with the time of writing.)
"""

import fcntl
import io
import json
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
import soundfile

distributed = pytest.importorskip("distributed")
fsspec = pytest.importorskip("fsspec")

from kemra.runs import batch  # noqa: E402
from kemra.audio.io import AudioError  # noqa: E402
from kemra.cli.main import main  # noqa: E402
from kemra.runs.files import process_file  # noqa: E402

CHAIN = [{"type": "highpass", "frequency_hz": 60}, {"type": "compressor", "threshold_db": -18, "ratio": 3},
         {"type": "gain", "db": 4.0}]
EFFECTS = ["-e", "highpass frequency_hz=60", "-e", "compressor threshold_db=-18 ratio=3", "-e", "gain db=4"]
# A heavier chain (about 70 ms a second of stereo here) for the batches that must still be running
# when something happens to them.
SLOW = "lowpass frequency_hz=9000 stages=400"
SLOW_CHAIN = CHAIN + [{"type": "lowpass", "frequency_hz": 9000, "stages": 400}]
# (extension, subtype, channels, rate): the kinds of file a folder of recordings holds
KINDS = [("wav", "PCM_16", 2, 48000), ("wav", "FLOAT", 1, 44100), ("flac", "PCM_24", 2, 96000)]


def make_folder(folder, count, frames=6000, corrupt=()):
    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(count)
    for n in range(count):
        ext, subtype, channels, rate = KINDS[n % len(KINDS)]
        data = rng.uniform(-0.7, 0.7, (frames, channels)).astype(np.float32)
        soundfile.write(folder / f"take_{n:03d}.{ext}", data, rate, subtype=subtype)
    for name in corrupt:
        (folder / name).write_bytes(b"RIFF\x10\x00\x00\x00WAVEthis is no audio")
    return folder


def audio(data):
    """What a file holds: its kind and its stored samples (exact in float32 for 16- and 24-bit)."""
    with soundfile.SoundFile(io.BytesIO(data)) as f:
        return (f.format, f.subtype, f.samplerate, f.channels), f.read(dtype="float32", always_2d=True)


def assert_same_audio(written, expected):
    assert written.keys() == expected.keys()
    for name in expected:
        (kind, samples), (expected_kind, expected_samples) = audio(written[name]), audio(expected[name])
        assert kind == expected_kind, name
        assert np.array_equal(samples, expected_samples), name


def local_reference(source_dir, reference_dir, specs):
    """What a local run writes, file by file: what every cluster output must hold."""
    reference_dir.mkdir()
    out = {}
    for path in sorted(source_dir.iterdir()):
        try:
            process_file(path, reference_dir / path.name, specs)
        except Exception:
            continue
        out[path.name] = (reference_dir / path.name).read_bytes()
    return out


def leftovers(folder):
    return sorted(p.name for p in Path(folder).iterdir() if p.name.startswith("."))


class LocalCluster:
    """`dask scheduler` and `dask worker` processes on 127.0.0.1, on ports the system picks."""

    def __init__(self, folder: Path, workers: int = 2) -> None:
        self.folder = folder
        self.scheduler_file = folder / "scheduler.json"
        self.workers: dict[str, subprocess.Popen] = {}
        self.count = workers
        self.scheduler = self._start("scheduler", "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                     "--dashboard-address", "127.0.0.1:0",
                                     "--scheduler-file", str(self.scheduler_file))
        deadline = time.monotonic() + 60
        while True:  # the scheduler writes its address once it listens
            try:
                self.address = json.loads(self.scheduler_file.read_text())["address"]
                break
            except (FileNotFoundError, ValueError, KeyError):
                assert self.scheduler.poll() is None, self.log("scheduler")
                assert time.monotonic() < deadline, "the scheduler did not start"
                time.sleep(0.1)
        assert self.address.startswith("tcp://127.0.0.1:"), self.address
        self.client = distributed.Client(self.address, timeout="30s")
        self.fill()

    def _start(self, name, *args):
        with open(self.folder / f"{name}.log", "ab") as log:  # the child keeps its own descriptor
            return subprocess.Popen([sys.executable, "-m", "dask", *args], stdout=log, stderr=log, cwd=self.folder)

    def log(self, name):
        return (self.folder / f"{name}.log").read_text(errors="replace")[-3000:]

    def fill(self):
        """Starts workers until `count` are alive (a test may have killed one)."""
        for name, process in list(self.workers.items()):
            if process.poll() is not None:
                del self.workers[name]
        n = 0
        while len(self.workers) < self.count:
            name = f"w{len(self.workers)}-{n}-{time.monotonic_ns()}"
            # No nanny: killing the process kills the worker, as a machine that dies would.
            self.workers[name] = self._start(name, "worker", self.address, "--name", name, "--host", "127.0.0.1",
                                             "--nthreads", "1", "--no-nanny", "--no-dashboard", "--dashboard-address", "127.0.0.1:0",
                                             "--memory-limit", "0")
            n += 1
        self.client.wait_for_workers(self.count, timeout=60)
        deadline = time.monotonic() + 30  # and the dead ones gone from the scheduler's view
        while len(self.client.scheduler_info()["workers"]) != self.count:
            assert time.monotonic() < deadline
            time.sleep(0.1)

    def process_of(self, address):
        name = self.client.scheduler_info()["workers"][address]["name"]
        return self.workers[name]

    def stop(self):
        self.client.close()
        for process in [*self.workers.values(), self.scheduler]:
            process.terminate()
        for process in [*self.workers.values(), self.scheduler]:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    running = LocalCluster(tmp_path_factory.mktemp("cluster"))
    try:
        yield running
    finally:
        running.stop()


@pytest.fixture
def client(cluster):
    cluster.fill()
    return cluster.client


def test_cluster_run_is_byte_identical_to_a_local_run_and_keeps_going_past_a_corrupt_file(tmp_path, cluster, client, capsys):
    source = make_folder(tmp_path / "in", 8, corrupt=["broken.wav"])
    expected = local_reference(source, tmp_path / "reference", CHAIN)
    status = main(["process", str(source), str(tmp_path / "out"), *EFFECTS, "--scheduler", cluster.address])
    err = capsys.readouterr().err
    assert status == 1, err
    assert f"kemra: error: {source / 'broken.wav'}: " in err
    assert "Traceback" not in err
    assert "8 of 9 files processed, 1 failed" in err
    assert len(expected) == 8
    assert_same_audio({p.name: p.read_bytes() for p in (tmp_path / "out").iterdir()}, expected)
    assert leftovers(tmp_path / "out") == []


def test_api_returns_one_outcome_per_pair_skips_existing_outputs_and_clears_stale_temporaries(tmp_path, client):
    source = make_folder(tmp_path / "in", 6)
    expected = local_reference(source, tmp_path / "reference", CHAIN)
    out = tmp_path / "out"
    out.mkdir()
    (out / "take_001.wav").write_bytes(b"already here")
    (out / ".take_002.flac.kemra-0123456789ab.part").write_bytes(b"left by a worker that died")
    pairs = [(str(s), str(t)) for s, t in batch.plan_folder_at(str(source), str(out)).pairs]
    seen = []
    outcomes = batch.process_files(pairs, CHAIN, client, no_clobber=True, on_outcome=seen.append)
    assert [(o.source, o.target) for o in outcomes] == pairs
    assert sorted(o.source for o in seen) == sorted(o.source for o in outcomes)
    assert [o.status for o in outcomes] == ["processed", "skipped", "processed", "processed", "processed", "processed"]
    assert (out / "take_001.wav").read_bytes() == b"already here"
    assert leftovers(out) == []
    del expected["take_001.wav"]
    assert_same_audio({p.name: p.read_bytes() for p in out.iterdir() if p.name != "take_001.wav"}, expected)
    assert {o.worker for o in outcomes} <= set(client.scheduler_info()["workers"])
    assert "5 of 6 files processed, 1 skipped (output exists)" in batch.summary_text(outcomes, 1.0)


def test_every_option_gives_on_a_cluster_the_outputs_and_report_of_a_local_run(tmp_path, cluster, client, capsys):
    source = make_folder(tmp_path / "in", 3, frames=48000)  # long enough to measure loudness
    make_folder(source / "sub", 2, frames=48000)
    options = ["-r", "--format", "flac", "--subtype", "PCM_16", "--normalize-lufs", "-16", "--true-peak-limit", "-0.5",
               "--tail", "0.05", "--report"]
    errs, reports, written = {}, {}, {}
    for name, extra in (("local", []), ("cluster", ["--scheduler", cluster.address])):
        out = tmp_path / name
        status = main(["process", str(source), str(out), *EFFECTS, *options, "--report-json",
                       str(tmp_path / f"{name}.json"), *extra])
        errs[name] = capsys.readouterr().err.replace(str(out), "OUT")
        assert status == 0, errs[name]
        reports[name] = json.loads((tmp_path / f"{name}.json").read_text().replace(str(out), "OUT"))
        written[name] = {str(p.relative_to(out)): p.read_bytes() for p in out.rglob("*") if p.is_file()}
    assert sorted(written["local"]) == ["sub/take_000.flac", "sub/take_001.flac", "take_000.flac", "take_001.flac",
                                        "take_002.flac"]
    assert_same_audio(written["cluster"], written["local"])
    assert {audio(data)[0][1] for data in written["cluster"].values()} == {"PCM_16"}
    assert reports["cluster"] == reports["local"]
    for entry in reports["local"]["files"]:
        assert abs(entry["output_levels"]["integrated_lufs"] + 16) < 0.05 and entry["tail_s"] > 0, entry
    # the report's table and the warnings, line for line (the summary's timings aside)
    table = {name: [line for line in err.splitlines() if "wall time" not in line] for name, err in errs.items()}
    assert table["cluster"] == table["local"] and len([line for line in table["local"] if "OUT/" in line]) == 5


def test_encoder_settings_reach_the_workers(tmp_path, cluster, client, capsys):
    source = make_folder(tmp_path / "in", 3, frames=48000)
    written = {}
    for name, extra in (("default", []), ("local", ["--compression-level", "0"]),
                        ("cluster", ["--compression-level", "0", "--scheduler", cluster.address])):
        status = main(["process", str(source), str(tmp_path / name), *EFFECTS, "--format", "flac", *extra])
        assert status == 0, capsys.readouterr().err
        written[name] = {p.name: p.read_bytes() for p in (tmp_path / name).iterdir()}
    assert written["cluster"] == written["local"]
    for name, data in written["local"].items():
        assert len(data) > len(written["default"][name]), name
    assert_same_audio(written["local"], written["default"])


@pytest.mark.parametrize(("option", "field", "value"), [("--channels", 3, 1), ("--rate", 2, 22050)])
def test_channel_and_rate_conversion_reach_the_workers(tmp_path, cluster, client, capsys, option, field, value):
    source = make_folder(tmp_path / "in", 3)  # stereo and mono files at three rates
    written = {}
    for name, extra in (("local", []), ("cluster", ["--scheduler", cluster.address])):
        status = main(["process", str(source), str(tmp_path / name), *EFFECTS, option, str(value), *extra])
        assert status == 0, capsys.readouterr().err
        written[name] = {p.name: p.read_bytes() for p in (tmp_path / name).iterdir()}
    assert_same_audio(written["cluster"], written["local"])  # float WAV headers hold the time of writing
    assert {audio(data)[0][field] for data in written["cluster"].values()} == {value}


def test_a_channel_matrix_reaches_the_workers(tmp_path, cluster, client, capsys):
    source = make_folder(tmp_path / "in", 3)  # stereo, mono, stereo
    written, errors = {}, {}
    for name, extra in (("local", []), ("cluster", ["--scheduler", cluster.address])):
        status = main(["process", str(source), str(tmp_path / name), *EFFECTS, "--remix", "1,0;0,1;1,1", *extra])
        assert status == 1
        errors[name] = [line for line in capsys.readouterr().err.splitlines() if line.startswith("kemra: error")]
        written[name] = {p.name: p.read_bytes() for p in (tmp_path / name).iterdir()}
    assert errors["cluster"] == errors["local"] == [
        f"kemra: error: {source / 'take_001.wav'}: --remix 1,0;0,1;1,1 has 2 gains per row (one per input channel) "
        "and the input has 1 channel"]
    assert_same_audio(written["cluster"], written["local"])
    assert sorted(written["local"]) == ["take_000.wav", "take_002.flac"]
    assert {audio(data)[0][3] for data in written["cluster"].values()} == {3}


def test_a_sweep_removes_dead_runs_temporaries_and_keeps_a_live_one(tmp_path):
    dead, live, other = (tmp_path / f".a.wav.kemra-{digits}.part" for digits in ("0123456789ab", "ba9876543210",
                                                                                  "aaaaaaaaaaaa"))
    for path in (dead, live, tmp_path / ".b.wav.kemra-0123456789ab.part"):
        path.write_bytes(b"audio being written")
    with open(live, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)  # as the writer of a run still going holds it
        assert batch.sweep_temporaries(str(tmp_path), ["a.wav"]) == 1
    assert leftovers(tmp_path) == [".a.wav.kemra-ba9876543210.part", ".b.wav.kemra-0123456789ab.part"]
    # Remote file systems have no locks: only the batch's own temporaries (by their tag) go.
    memory = fsspec.filesystem("memory")
    try:
        for path in (dead, other):
            memory.pipe(f"/kemra-sweep/{path.name}", b"an upload")
        assert batch.sweep_temporaries("memory://kemra-sweep", ["a.wav"], tag="aaaaaa") == 1
        assert memory.ls("/kemra-sweep", detail=False) == [f"/kemra-sweep/{dead.name}"]
    finally:
        memory.rm("/kemra-sweep", recursive=True)


def test_a_scheduler_killed_mid_batch_ends_in_the_summary_and_one_line(tmp_path):
    own = LocalCluster(tmp_path, workers=1)
    try:
        source = make_folder(tmp_path / "in", 30, frames=48000)
        out = tmp_path / "out"
        run = subprocess.Popen([sys.executable, "-m", "kemra", "process", str(source), str(out), *EFFECTS, "-e", SLOW,
                                "--scheduler", own.address], stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 60
        while not (out.exists() and any(p.suffix in (".wav", ".flac") for p in out.iterdir())):
            assert run.poll() is None, run.communicate()
            assert time.monotonic() < deadline
            time.sleep(0.05)
        own.scheduler.kill()
        _, err = run.communicate(timeout=60)
    finally:
        for process in own.workers.values():
            process.kill()
        own.stop()
    lines = err.splitlines()
    assert run.returncode == 1, err
    assert len(lines) == 2 and " of 30 files processed" in lines[0] and " not finished;" in lines[0], err
    assert lines[1].startswith(f"kemra: error: lost the connection to the scheduler at {own.address} with "), err


def test_a_worker_killed_mid_batch_has_its_files_completed_elsewhere_exactly_once(tmp_path, cluster, client):
    source = make_folder(tmp_path / "in", 24, frames=96000)
    expected = local_reference(source, tmp_path / "reference", SLOW_CHAIN)
    pairs = [(str(s), str(t)) for s, t in batch.plan_folder_at(str(source), str(tmp_path / "out")).pairs]
    killed = {}
    seen = []

    def kill_once(outcome):
        seen.append(outcome)
        if killed or outcome.worker is None:
            return
        # The other worker, while it is in the middle of a file.
        others = [a for a in client.scheduler_info()["workers"] if a != outcome.worker]
        running = client.run(lambda dask_worker: dask_worker.state.executing_count, workers=others)
        busy = [a for a, count in running.items() if count]
        if busy:
            cluster.process_of(busy[0]).kill()
            killed.update(address=busy[0], finished=len(seen))

    outcomes = batch.process_files(pairs, SLOW_CHAIN, client, on_outcome=kill_once)
    assert killed, "no worker was busy while the batch ran"
    assert killed["finished"] < len(pairs) - 2
    assert [o.status for o in outcomes] == ["processed"] * len(pairs), [o.error for o in outcomes]
    assert [(o.source, o.target) for o in outcomes] == pairs
    assert sorted(o.source for o in seen) == sorted(s for s, _ in pairs)  # each reported once
    # every file, complete, with no temporary left beside it
    assert_same_audio({p.name: p.read_bytes() for p in (tmp_path / "out").iterdir()}, expected)


def test_ctrl_c_cancels_the_submitted_tasks(tmp_path, cluster, client):
    source = make_folder(tmp_path / "in", 40, frames=48000)
    out = tmp_path / "out"
    # Python's own Ctrl-C handler first: a background test run starts children with SIGINT
    # ignored, and kemra leaves an ignored SIGINT ignored.
    command = [sys.executable, "-c", "import signal, sys; signal.signal(signal.SIGINT, signal.default_int_handler); "
               "from kemra.cli.main import main; sys.exit(main())", "process", str(source), str(out), *EFFECTS,
               "-e", SLOW, "--scheduler", cluster.address]
    run = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not (out.exists() and any(p.suffix in (".wav", ".flac") for p in out.iterdir())):
        assert run.poll() is None, run.communicate()
        assert time.monotonic() < deadline
        time.sleep(0.05)
    run.send_signal(signal.SIGINT)
    _, err = run.communicate(timeout=20)
    assert run.returncode == 130, err
    assert "kemra: interrupted by SIGINT: " in err and "Traceback" not in err
    assert " of 40 files processed" in err and " not finished;" in err
    # The scheduler forgets the cancelled tasks; the few already running finish their files.
    deadline = time.monotonic() + 30
    while client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)) or leftovers(out):
        assert time.monotonic() < deadline, "tasks or temporaries remain after Ctrl-C"
        time.sleep(0.2)
    done = [p for p in out.iterdir()]
    assert 0 < len(done) < 40
    for path in done:  # whatever was written is complete
        assert soundfile.info(path).frames == 48000


def test_urls_of_an_fsspec_file_system_locally_and_on_an_in_process_cluster(tmp_path, capsys):
    memory = fsspec.filesystem("memory")
    source = make_folder(tmp_path / "in", 4)
    expected = local_reference(source, tmp_path / "reference", CHAIN)
    for path in source.iterdir():
        memory.pipe(f"/kemra-test/in/{path.name}", path.read_bytes())
    memory.pipe("/kemra-test/in/notes.txt", b"not audio")
    try:
        plan = batch.plan_folder_at("memory://kemra-test/in", "memory://kemra-test/local")
        assert [t for _, t in plan.pairs] == [f"memory://kemra-test/local/{n}" for n in sorted(expected)]
        assert plan.skipped_files == ["memory://kemra-test/in/notes.txt"]
        # Remote file systems have no locks: another run's temporary may be one being uploaded.
        memory.pipe("/kemra-test/local/.take_000.wav.kemra-0123456789ab.part", b"another run's upload")
        outcomes = batch.process_files(plan.pairs, CHAIN)
        assert [o.status for o in outcomes] == ["processed"] * 4
        # The memory file system lives in this process: workers that are threads here can see it.
        with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False,
                                      dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0") as local:
            status = main(["process", "memory://kemra-test/in", "memory://kemra-test/cluster", *EFFECTS,
                           "--scheduler", local.scheduler_address])
        assert status == 0, capsys.readouterr().err
        assert memory.cat("/kemra-test/local/.take_000.wav.kemra-0123456789ab.part") == b"another run's upload"
        memory.rm("/kemra-test/local/.take_000.wav.kemra-0123456789ab.part")
        for folder in ("local", "cluster"):
            assert memory.ls(f"/kemra-test/{folder}", detail=False) == [f"/kemra-test/{folder}/{n}" for n in sorted(expected)]
            assert_same_audio({n: memory.cat(f"/kemra-test/{folder}/{n}") for n in expected}, expected)
        missing = batch.process_files([("memory://kemra-test/in/nothing.wav", "memory://kemra-test/x.wav")], CHAIN)
        assert missing[0].status == "failed" and missing[0].error.startswith("memory://kemra-test/in/nothing.wav: ")
    finally:
        memory.rm("/kemra-test", recursive=True)


def test_a_url_folder_is_planned_and_refused_as_a_local_one(tmp_path):
    source = make_folder(tmp_path / "in", 2)
    make_folder(source / "sub" / "sub", 1)
    make_folder(source / "sub", 1)
    make_folder(source / ".hidden", 1)
    (source / "notes.txt").write_text("not audio")
    memory = fsspec.filesystem("memory")
    for path in source.rglob("*"):
        if path.is_file():
            memory.pipe(f"/kemra-plan/in/{path.relative_to(source)}", path.read_bytes())
    local_in, local_out, url_in, url_out = str(source), str(tmp_path / "out"), "memory://kemra-plan/in", "memory://kemra-plan/out"

    def shown(plan, folder_in, folder_out):
        pairs = [(str(s).replace(folder_in, "IN"), str(t).replace(folder_out, "OUT")) for s, t in plan.pairs]
        return pairs, plan.skipped_text().replace(folder_in, "IN")

    try:
        for recursive, extension in [(False, None), (True, "flac")]:
            local = batch.plan_folder_at(local_in, local_out, recursive=recursive, extension=extension)
            url = batch.plan_folder_at(url_in, url_out, recursive=recursive, extension=extension)
            assert shown(url, url_in, url_out) == shown(local, local_in, local_out)
            assert len(url.pairs) == (4 if recursive else 2)
        for folder_in, folder_out in ((f"{local_in}/sub", local_in), (f"{url_in}/sub", url_in)):
            with pytest.raises(AudioError, match=r"/sub/take_000.wav: is an input of this run, and the output of "
                                                 r".*/sub/sub/take_000.wav would replace it; nothing was written"):
                batch.plan_folder_at(folder_in, folder_out, recursive=True)
    finally:
        memory.rm("/kemra-plan", recursive=True)


@pytest.mark.parametrize(("argv", "out", "message"), [
    (["in", "--scheduler", "tcp://127.0.0.1:1"], "out", "cannot reach the scheduler at tcp://127.0.0.1:1"),
    (["in", "--scheduler", "tcp://127.0.0.1:1", "--subtype", "ULAW"], "out", "sample format 'ULAW' is not available for .flac"),
    (["in", "--scheduler", "tcp://127.0.0.1:1"], "a_file.wav", "a_file.wav: is a file; with a folder IN, OUT must be a folder"),
    (["in", "--scheduler", "tcp://127.0.0.1:1"], "in", "in: is IN itself"),
    (["a_file.wav", "--scheduler", "tcp://127.0.0.1:1"], "out", "a_file.wav: not a folder"),
    (["empty", "--scheduler", "tcp://127.0.0.1:1"], "out", "empty: no audio files to process"),
    (["in", "--scheduler", "tcp://127.0.0.1:1"], "planted", "planted/take_000.wav: is a symbolic link to the input"),
])
def test_cluster_runs_refuse_before_submitting(tmp_path, capsys, monkeypatch, argv, out, message):
    monkeypatch.setattr(batch, "CONNECT_TIMEOUT", "1s")
    make_folder(tmp_path / "in", 3)
    (tmp_path / "a_file.wav").write_bytes(b"")
    (tmp_path / "empty").mkdir()
    (tmp_path / "planted").mkdir()
    (tmp_path / "planted" / "take_000.wav").symlink_to(tmp_path / "in" / "take_001.wav")
    status = main(["process", str(tmp_path / argv[0]), str(tmp_path / out), "-e", "gain", *argv[1:]])
    err = capsys.readouterr().err
    assert status == 1 and message in err and "Traceback" not in err, err
    assert not (tmp_path / "out").exists()


def test_without_scheduler_dask_is_not_imported(tmp_path):
    source = make_folder(tmp_path / "in", 2)
    code = ("import sys; from kemra.cli.main import main; "
            f"status = main(['process', {str(source)!r}, {str(tmp_path / 'out')!r}, '-e', 'gain']); "
            "print(status, sorted(m for m in sys.modules if m.split('.')[0] in ('dask', 'distributed', 'fsspec')))")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.stdout.split() == ["0", "[]"], run.stderr
