# SPDX-License-Identifier: BSD-3-Clause
"""The file layer: streamed processing, bad files and paths, formats, folders, signals, memory."""

import fcntl
import io
import json
import os
import resource
import select
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest
import soundfile

import _kemra_core
from kemra.audio.decoded import open_reader
from kemra.audio.io import CHUNK_FRAMES, extensions
from kemra.audio.whole import save
from kemra.cli.main import main
from kemra.runs.files import Interrupted, process_file
from kemra.runs.folders import plan_folder, process_folder

KEMRA = str(Path(sys.executable).with_name("kemra"))
SR = 48000


def write(path, data, sample_rate=SR, subtype="FLOAT", **kwargs):
    soundfile.write(path, np.asarray(data, dtype=np.float32), sample_rate, subtype=subtype, **kwargs)
    return soundfile.read(path, dtype="float32", always_2d=True)[0]


def noise(frames=4000, channels=2, seed=0, amplitude=0.5):
    return (amplitude * np.random.default_rng(seed).uniform(-1, 1, (frames, channels))).astype(np.float32)


def read(path):
    return soundfile.read(path, dtype="float32", always_2d=True)[0]


def leftovers(folder):
    return sorted(p.name for p in Path(folder).rglob("*") if p.name.endswith(".part"))


def errors_and_warnings(err):
    lines = err.strip().splitlines()
    assert "Traceback" not in err
    return ([line for line in lines if line.startswith("kemra: error: ")],
            [line for line in lines if line.startswith("kemra: warning: ")])


# --- streaming -----------------------------------------------------------------------------------

STREAM_CHAIN = [{"type": "dynamic_eq", "threshold_db": -30}, {"type": "delay", "delay_ms": 7},
                {"type": "compressor", "ratio": 3}, {"type": "chorus"}]


@pytest.mark.parametrize("subtype", ["FLOAT", "PCM_24", "PCM_32"])
def test_streamed_file_has_the_bits_of_one_whole_call(tmp_path, subtype):
    """Chunks that straddle blocks, a dynamic EQ that lags a block, a short last chunk."""
    source, target = tmp_path / "in.wav", tmp_path / "out.wav"
    data = write(source, noise(10007, 3, amplitude=0.9))
    result = process_file(source, target, STREAM_CHAIN, block_size=256, workers=2, subtype=subtype, chunk_frames=1000)
    whole = _kemra_core.process_pipeline(data, SR, STREAM_CHAIN, block_size=256, workers=2)
    reference = tmp_path / "reference.wav"
    # The whole result, written at once (integers rounded to nearest at the file's depth by the
    # writer's whole-array path, not the streamed conversion).
    save(reference, whole.astype(np.float64) if subtype == "PCM_32" else whole, SR, subtype=subtype)
    assert result.frames == 10007 and result.subtype == subtype
    assert np.array_equal(soundfile.read(target, dtype="int32" if subtype != "FLOAT" else "float32")[0],
                          soundfile.read(reference, dtype="int32" if subtype != "FLOAT" else "float32")[0])


# --- bad files and paths -------------------------------------------------------------------------

def _truncated(d):
    full = d / "full.wav"
    write(full, noise(96000), subtype="PCM_16")
    (d / "in.wav").write_bytes(full.read_bytes()[:44 + 4 * 5000])
    return ["-e", "gain"]


def _nan(d):
    x = noise()
    x[100, 0] = np.nan
    write(d / "in.wav", x)
    return ["-e", "lowpass", "--subtype", "PCM_16"]


def _inf(d):
    x = noise()
    x[10, 1], x[20, 0] = np.inf, -np.inf
    write(d / "in.wav", x)
    return ["-e", "gain", "--subtype", "PCM_16"]


def _nan_value(d):
    write(d / "in.wav", noise())
    return ["-e", "gain db=nan"]


def _link_to_input(d):
    write(d / "in.wav", noise())
    (d / "out.wav").symlink_to(d / "in.wav")
    return ["-e", "gain"]


def _hard_link_to_input(d):
    write(d / "in.wav", noise())
    os.link(d / "in.wav", d / "out.wav")
    return ["-e", "gain"]


def _output_is_a_link(d):
    write(d / "in.wav", noise())
    (d / "real").mkdir()
    (d / "real" / "kept.wav").write_bytes(b"old")
    (d / "out.wav").symlink_to(d / "real" / "kept.wav")
    return ["-e", "gain db=-6"]


def _parent_is_a_file(d):
    write(d / "in.wav", noise())
    (d / "file").write_text("a file, not a folder")
    return ["-e", "gain"]


def _through_linked_folder(d):
    write(d / "in.wav", noise())
    (d / "here").symlink_to(d)
    return ["-e", "gain"]


def _empty_folder(d):
    (d / "in").mkdir()
    (d / "in" / "notes.txt").write_text("not audio")
    return ["-e", "gain"]


def _folder_to_a_file_name(d):
    (d / "in").mkdir()
    write(d / "in" / "a.wav", noise())
    return ["-e", "gain"]


# (id, set-up returning extra arguments, IN, OUT, exit status, words of the one error line or of
# warnings, check of what is on disk afterwards)
FAULTS = [
    ("truncated-wav", _truncated, "in.wav", "out.wav", 0,
     ["in.wav: shorter than its header claims: 96000 frames (2.00 s) claimed, 5000 frames (0.10 s) present"],
     lambda d: len(read(d / "out.wav")) == 5000),
    ("nan-input-to-16-bit", _nan, "in.wav", "out.wav", 0,
     ["in.wav: 1 input sample not finite (1 NaN, 0 infinite)", "out.wav: 3900 output samples not finite, written as 0"],
     lambda d: np.all(read(d / "out.wav")[100:, 0] == 0) and np.any(read(d / "out.wav")[:, 1] != 0)),
    ("inf-input-to-16-bit", _inf, "in.wav", "out.wav", 0,
     ["in.wav: 2 input samples not finite (0 NaN, 2 infinite)", "out.wav: 2 output samples not finite",
      "full scale (infinity)"],
     lambda d: read(d / "out.wav")[10, 1] > 0.999 and read(d / "out.wav")[20, 0] == -1.0),
    ("nan-value", _nan_value, "in.wav", "out.wav", 0,
     ["gain: 'db' is nan, which is not a number", "out.wav: 8000 output samples not finite, written as they are"],
     lambda d: np.all(np.isnan(read(d / "out.wav")))),
    ("same-path", lambda d: (write(d / "in.wav", noise()), ["-e", "gain"])[1], "in.wav", "in.wav", 1,
     ["in.wav: is the input file", "write the output under another name"],
     lambda d: np.array_equal(read(d / "in.wav"), noise())),
    ("symlink-to-input", _link_to_input, "in.wav", "out.wav", 1, ["out.wav: is a symbolic link to the input file"],
     lambda d: (d / "out.wav").is_symlink()),
    ("hard-link-to-input", _hard_link_to_input, "in.wav", "out.wav", 1, ["out.wav: is a hard link to the input file"],
     lambda d: np.array_equal(read(d / "in.wav"), noise())),
    ("through-a-linked-folder", _through_linked_folder, "in.wav", "here/in.wav", 1,
     ["here/in.wav: is the input file in.wav reached through a symbolic link"],
     lambda d: np.array_equal(read(d / "in.wav"), noise())),
    ("output-is-a-symlink", _output_is_a_link, "in.wav", "out.wav", 0, [],
     lambda d: (d / "out.wav").is_symlink() and np.allclose(read(d / "real" / "kept.wav"), noise() * 10 ** (-6 / 20))),
    ("parent-is-a-file", _parent_is_a_file, "in.wav", "file/out.wav", 1, ["file/out.wav: cannot write: Not a directory"],
     lambda d: (d / "file").read_text() == "a file, not a folder"),
    ("empty-folder", _empty_folder, "in", "out", 1,
     ["in: no audio files to process; skipped 1 file that is not audio by extension (notes.txt)"],
     lambda d: not (d / "out").exists()),
    ("folder-to-a-file-name", _folder_to_a_file_name, "in", "out.wav", 1,
     ["out.wav: looks like a file name; with a folder IN, OUT must be a folder"],
     lambda d: not (d / "out.wav").exists()),
]


@pytest.mark.parametrize(("setup", "source", "target", "status", "words", "check"), [f[1:] for f in FAULTS],
                         ids=[f[0] for f in FAULTS])
def test_bad_files_and_paths(tmp_path, capsys, monkeypatch, setup, source, target, status, words, check):
    monkeypatch.chdir(tmp_path)
    extra = setup(tmp_path)
    assert main(["process", source, target, *extra]) == status
    errors, warnings = errors_and_warnings(capsys.readouterr().err)
    assert len(errors) == (1 if status else 0), errors
    shown = "\n".join(errors + warnings)
    for word in words:
        assert word in shown
    assert check(tmp_path)
    assert leftovers(tmp_path) == []


def _fsize_limit():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # the write fails with EFBIG instead of killing
    resource.setrlimit(resource.RLIMIT_FSIZE, (200_000, 200_000))


def _works(command):
    try:
        return subprocess.run(command, capture_output=True, timeout=30).returncode == 0
    except OSError:
        return False


def _mounted(options, folder):
    """Runs the command with a fresh tmpfs over OUT's folder, in a mount namespace of its own."""
    wrapper = ["unshare", "-m", "sh", "-c", f'mount -t tmpfs -o {options} tmpfs "$0" && exec "$@"', str(folder)]
    if os.geteuid() != 0 or not shutil.which("unshare") or not _works([*wrapper, "true"]):
        pytest.skip("needs the right to mount a small file system in a mount namespace")
    return wrapper


def _without_dac_override():
    """Root passes permission checks; without these capabilities it meets them like anyone."""
    if os.geteuid() != 0:
        return []
    wrapper = ["setpriv", "--bounding-set=-dac_override,-dac_read_search"]
    if not shutil.which("setpriv") or not _works([*wrapper, "true"]):
        pytest.skip("running as root, and the capability to ignore permissions cannot be dropped")
    return wrapper


@pytest.mark.parametrize(("how", "reason"), [
    ("read-only-folder", "Permission denied"),
    ("read-only-file-system", "Read-only file system"),
    ("full-disk", "No space left on device"),
    ("file-too-large", "File too large"),
])
def test_os_errors_are_one_line_naming_path_and_reason(tmp_path, how, reason):
    source, folder = tmp_path / "in.wav", tmp_path / "out"
    write(source, noise(48000))
    folder.mkdir()
    target = folder / "result.wav"
    command = [KEMRA, "process", str(source), str(target), "-e", "gain"]
    preexec = None
    if how == "read-only-folder":
        folder.chmod(0o555)
        command = _without_dac_override() + command
    elif how == "read-only-file-system":
        command = _mounted("ro", folder) + command
    elif how == "full-disk":
        command = _mounted("size=64k", folder) + command
    else:
        target.write_bytes(b"previous result")
        preexec = _fsize_limit
    done = subprocess.run(command, capture_output=True, text=True, timeout=60, preexec_fn=preexec)
    folder.chmod(0o755)
    assert done.returncode == 1, done.stderr
    assert done.stderr.splitlines() == [f"kemra: error: {target}: cannot write: {reason}"]
    assert leftovers(folder) == []
    if how == "file-too-large":
        assert target.read_bytes() == b"previous result"


@pytest.mark.parametrize("ext", ["flac", "ogg", "opus", "mp3"])
def test_a_container_whose_final_flush_fails_never_replaces_the_target(tmp_path, ext):
    # libsndfile's close reports nothing when the last pages of these containers cannot be
    # written. A size limit just below the finished file's size makes exactly that flush fail.
    source, target = tmp_path / "in.wav", tmp_path / f"out.{ext}"
    write(source, noise(6 * SR, amplitude=0.1))
    command = [KEMRA, "process", str(source), str(target), "-e", "gain db=-1"]
    subprocess.run(command, check=True, capture_output=True, timeout=60)
    size = target.stat().st_size
    target.write_bytes(b"previous result")

    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size - 10, size - 10))

    done = subprocess.run(command, capture_output=True, text=True, timeout=60, preexec_fn=limit)
    assert done.returncode == 1, done.stderr
    [line] = done.stderr.splitlines()
    assert line.startswith(f"kemra: error: {target}: cannot write: ") and "left as it was" in line
    assert target.read_bytes() == b"previous result"
    assert leftovers(tmp_path) == []


def test_odd_inputs_and_streams_give_one_line(tmp_path, capfd):
    """A header cut short, damaged MPEG data and a name that is not UTF-8: each one line of ours."""
    talk = noise(SR, amplitude=0.2)
    aiff = tmp_path / "cut.aiff"  # a comment chunk, then the format chunk cut off at byte 67
    aiff.write_bytes(b"FORM\x00\x04\x93\xe0AIFFCOMT\x00\x00\x00\x1a\x00\x01\xe7Ikx\x00\x00\x00\x10a comment here.."
                     b"COMM\x00\x00\x00\x12\x00\x01\x00\x02&\x8b\x00\x10@\r\xacD\x00")
    for command in (["analyze", str(aiff)], ["process", str(aiff), str(tmp_path / "o.wav"), "-e", "gain"]):
        assert main(command) == 1
        err = capfd.readouterr().err
        assert "Traceback" not in err and "Exception ignored" not in err
        assert [line for line in err.splitlines() if line.startswith("kemra: error: ")] == err.splitlines()

    mp3 = tmp_path / "damaged.mp3"
    write(mp3, talk, subtype="MPEG_LAYER_III")
    data = bytearray(mp3.read_bytes())
    rng = np.random.default_rng(1)
    for start in rng.integers(1000, len(data) - 100, 20):
        data[start:start + 40] = rng.integers(0, 256, 40, dtype=np.uint8).tobytes()
    mp3.write_bytes(bytes(data))
    assert main(["process", str(mp3), str(tmp_path / "m.wav"), "-e", "gain"]) == 0
    err = capfd.readouterr().err
    errors, warnings = errors_and_warnings(err)
    assert errors == [] and len(err.splitlines()) == len(warnings)  # the decoder's own lines are held back
    assert any("damaged MPEG data" in line for line in warnings), err

    odd = Path(os.fsdecode(bytes(tmp_path) + b"/n\xff.wav"))
    write(os.fsencode(odd), talk)
    out = Path(os.fsdecode(bytes(tmp_path) + b"/o\xfe.wav"))
    assert main(["process", str(odd), str(out), "-e", "gain"]) == 0, capfd.readouterr().err
    assert np.array_equal(read(os.fsencode(out)), read(os.fsencode(odd)))


def test_a_stream_cut_short_fails_and_a_spool_too_large_is_one_line(tmp_path):
    source = tmp_path / "in.wav"
    write(source, noise(SR * 4))
    reader = subprocess.run(f"'{KEMRA}' process '{source}' - --type wav -e gain | head -c 100 > /dev/null; "
                            'exit "${PIPESTATUS[0]}"', shell=True, executable="/bin/bash",
                            capture_output=True, text=True, timeout=60)
    assert reader.returncode == 1
    assert reader.stderr.splitlines() == ["kemra: error: -: standard output was closed by its reader before the "
                                          "end of the audio; the output is incomplete"]

    spool = tmp_path / "tmp"
    spool.mkdir()
    command = _mounted("size=64k", spool) + [KEMRA, "process", "-", str(tmp_path / "out.wav"), "-e", "gain"]
    with open(source, "rb") as stdin:
        done = subprocess.run(command, stdin=stdin, capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, TMPDIR=str(spool)))
    assert done.returncode == 1
    [line] = done.stderr.splitlines()
    assert "standard input does not fit in the temporary folder" in line and "TMPDIR" in line
    assert not (tmp_path / "out.wav").exists()


def test_a_later_run_removes_a_dead_runs_temporary_file_but_not_a_live_one(tmp_path):
    source, target = tmp_path / "in.wav", tmp_path / "out.wav"
    write(source, noise())
    dead = tmp_path / ".out.wav.kemra-0123456789ab.part"
    live = tmp_path / ".out.wav.kemra-ba9876543210.part"
    dead.write_bytes(b"left by a killed run")
    live.write_bytes(b"being written")
    with open(live, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)  # as a running writer holds it
        assert main(["process", str(source), str(target), "-e", "gain"]) == 0
        assert leftovers(tmp_path) == [live.name]
    assert np.array_equal(read(target), read(source))


@pytest.mark.parametrize("mode", ["file", "folder"])
def test_a_no_clobber_rerun_removes_the_stale_temporary_of_a_target_it_skips(tmp_path, mode):
    (tmp_path / "in").mkdir()
    (tmp_path / "out").mkdir()
    write(tmp_path / "in" / "a.wav", noise())
    (tmp_path / "out" / "a.wav").write_bytes(b"written before the kill")
    dead = tmp_path / "out" / ".a.wav.kemra-0123456789ab.part"
    live = tmp_path / "out" / ".a.wav.kemra-ba9876543210.part"
    dead.write_bytes(b"left by the killed run")
    live.write_bytes(b"being written")
    source, target = ("in/a.wav", "out/a.wav") if mode == "file" else ("in", "out")
    with open(live, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)  # as a running writer holds it
        assert main(["process", str(tmp_path / source), str(tmp_path / target), "-e", "gain", "-n"]) == 0
    assert leftovers(tmp_path) == [live.name]
    assert (tmp_path / "out" / "a.wav").read_bytes() == b"written before the kill"


def test_no_clobber_leaves_existing_outputs_and_resumes_a_folder(tmp_path, capsys):
    source = tmp_path / "in"
    source.mkdir()
    for name in "abc":
        write(source / f"{name}.wav", noise(seed=ord(name)))
    target = tmp_path / "out"
    target.mkdir()
    (target / "b.wav").write_bytes(b"from an earlier run")
    assert main(["process", str(source), str(target), "-e", "gain db=-1", "--no-clobber"]) == 0
    assert "2 of 3 files processed, 1 skipped (output exists);" in capsys.readouterr().err
    assert (target / "b.wav").read_bytes() == b"from an earlier run"
    assert sorted(p.name for p in target.iterdir()) == ["a.wav", "b.wav", "c.wav"]
    assert main(["process", str(source / "a.wav"), str(target / "b.wav"), "-e", "gain", "-n"]) == 0
    assert "exists; left as it is" in capsys.readouterr().err
    assert (target / "b.wav").read_bytes() == b"from an earlier run"


# --- reads and lengths of MPEG inputs ------------------------------------------------------------

def _sweep_mp3(path, bitrate_mode="CONSTANT"):
    """Six seconds of a rising sweep in an MP3 of libsndfile's making. libsndfile's MPEG decoder
    gives thousands of this file's samples differently when its reads are cut differently."""
    t = np.arange(6 * SR) / SR
    sweep = 0.5 * np.sin(2 * np.pi * np.cumsum(300 * 10 ** (t / 6)) / SR)
    soundfile.write(path, sweep.astype(np.float32), SR, format="MP3", subtype="MPEG_LAYER_III",
                    bitrate_mode=bitrate_mode, compression_level=0.5)
    return path


def _read_in_blocks(path, size):
    with soundfile.SoundFile(path) as f:
        pieces = []
        while len(chunk := f.read(size, dtype="float32", always_2d=True)):
            pieces.append(chunk)
    return np.concatenate(pieces)


@pytest.fixture(scope="module")
def cut_sensitive_mp3(tmp_path_factory):
    path = _sweep_mp3(tmp_path_factory.mktemp("mp3") / "sweep.mp3")
    if np.array_equal(_read_in_blocks(path, CHUNK_FRAMES), _read_in_blocks(path, 4096)):
        pytest.skip("this libsndfile decodes the file alike however its reads are cut")
    return path


def _clock(monkeypatch, seconds_per_call):
    """time.perf_counter, as if every call came `seconds_per_call(n)` after the one before."""
    now = [0.0]
    calls = iter(range(1 << 30))

    def perf_counter():
        now[0] += seconds_per_call(next(calls))
        return now[0]

    monkeypatch.setattr(time, "perf_counter", perf_counter)


CLOCKS = {"quick chunks": lambda n: 0.0, "slow chunks": lambda n: 1.0,
          "uneven chunks": lambda n: (0.3, 0.0, 0.04)[n % 3]}
SCHEDULE_CHAIN = [{"type": "compressor", "ratio": 3}, {"type": "delay", "delay_ms": 3}]


@pytest.mark.parametrize("clock", list(CLOCKS))
def test_reads_follow_one_schedule_however_long_the_chunks_take(tmp_path, monkeypatch, cut_sensitive_mp3, clock):
    """The input is decoded in CHUNK_FRAMES reads from its start, so every run gives the same
    bits, however fast or slow the machine and the chain."""
    reference = _kemra_core.process_pipeline(_read_in_blocks(cut_sensitive_mp3, CHUNK_FRAMES), SR, SCHEDULE_CHAIN)
    _clock(monkeypatch, CLOCKS[clock])
    target = tmp_path / "out.wav"
    process_file(cut_sensitive_mp3, target, SCHEDULE_CHAIN)
    assert np.array_equal(read(target), reference)


def test_folder_runs_repeat_bit_for_bit_with_any_jobs_rate_or_resume(tmp_path, monkeypatch, cut_sensitive_mp3):
    from kemra.audio.rates import resample_whole

    source = tmp_path / "in"
    source.mkdir()
    for name in ("a", "b", "c"):
        os.link(cut_sensitive_mp3, source / f"{name}.mp3")
    decoded = _read_in_blocks(cut_sensitive_mp3, CHUNK_FRAMES)
    effect = ["-e", "compressor ratio=3"]
    expected = {"": _kemra_core.process_pipeline(decoded, SR, [{"type": "compressor", "ratio": 3}]),
                "44100": _kemra_core.process_pipeline(resample_whole(decoded, SR, 44100), 44100,
                                                      [{"type": "compressor", "ratio": 3}])}
    _clock(monkeypatch, CLOCKS["uneven chunks"])
    for jobs in ("1", "2"):
        for rate, extra in expected.items():
            target = tmp_path / f"out-{jobs}-{rate}"
            options = ["--rate", rate] if rate else []
            assert main(["process", str(source), str(target), *effect, "--format", "wav", "--jobs", jobs,
                         *options]) == 0
            (target / "b.wav").unlink()  # resumed: only b is written again
            assert main(["process", str(source), str(target), *effect, "--format", "wav", "-n", *options]) == 0
            for name in ("a", "b", "c"):
                assert np.array_equal(read(target / f"{name}.wav"), extra), (jobs, rate, name)


def _without_length_frame(path):
    """The MP3 at `path` without its first frame, the Xing/Info frame that states its length,
    starting at a frame without padding: the decoder then estimates the length from the file's
    size and that frame, an estimate longer than what decodes."""
    data = path.read_bytes()
    at, rate_kbps = 0, (0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320)
    assert data[:2] == b"\xff\xfb" and (b"Xing" in data[:64] or b"Info" in data[:64])
    while True:  # MPEG-1 layer III at 44.1 kHz: 144000 * kbps / 44100 bytes, plus the padding byte
        size = 144000 * rate_kbps[data[at + 2] >> 4] // 44100 + ((data[at + 2] >> 1) & 1)
        at += size
        if at and not (data[at + 2] >> 1) & 1:
            break
    path.write_bytes(data[at:])


def _estimated_length(d):
    path = d / "in.mp3"
    soundfile.write(path, noise(3 * 44100, amplitude=0.3), 44100, format="MP3", subtype="MPEG_LAYER_III",
                    bitrate_mode="CONSTANT", compression_level=0.5)
    _without_length_frame(path)
    assert soundfile.info(path).frames > len(read(path))  # an estimate longer than the audio
    return path, False


def _cut_with_length_frame(d):
    path = d / "in.mp3"
    soundfile.write(path, noise(3 * 44100, amplitude=0.3), 44100, format="MP3", subtype="MPEG_LAYER_III",
                    bitrate_mode="CONSTANT", compression_level=0.5)
    path.write_bytes(path.read_bytes()[:len(path.read_bytes()) // 2])
    return path, True


@pytest.mark.parametrize("make", [_estimated_length, _cut_with_length_frame], ids=["estimated", "cut"])
@pytest.mark.parametrize("rate", [None, 48000])
def test_only_an_mp3_that_states_its_length_is_shorter_than_its_header(tmp_path, capsys, make, rate):
    """Without a Xing, Info or VBRI frame an MP3 states no length: libsndfile's count is the
    decoder's guess from the file's size, which says nothing about the file being cut short."""
    source, warned = make(tmp_path)
    decoded = len(read(source))
    options = ["--rate", str(rate)] if rate else []
    assert main(["process", str(source), str(tmp_path / "out.wav"), "-e", "gain", *options]) == 0
    _, warnings = errors_and_warnings(capsys.readouterr().err)
    shorter = [w for w in warnings if "shorter than its header claims" in w]
    assert len(shorter) == (1 if warned else 0), warnings
    if warned:
        claimed = soundfile.info(source).frames
        if rate:
            claimed, decoded = ((2 * n * rate + 44100) // (2 * 44100) for n in (claimed, decoded))
        assert f"{claimed} frames" in shorter[0] and f"{decoded} frames" in shorter[0], shorter


def test_decoder_complaints_count_for_the_file_whose_decoding_printed_them(tmp_path, capsys):
    """Files decoded side by side: the damaged one is reported, the clean one beside it is not."""
    folder = tmp_path / "in"
    folder.mkdir()
    talk = noise(8 * SR, amplitude=0.2)
    for name in ("a-clean", "b-damaged"):
        write(folder / f"{name}.mp3", talk, subtype="MPEG_LAYER_III")
    damaged = folder / "b-damaged.mp3"
    data = bytearray(damaged.read_bytes())
    rng = np.random.default_rng(1)
    for start in rng.integers(1000, len(data) - 100, 30):
        data[start:start + 40] = rng.integers(0, 256, 40, dtype=np.uint8).tobytes()
    damaged.write_bytes(bytes(data))
    assert main(["process", str(folder), str(tmp_path / "out"), "-e", "gain", "--format", "wav", "--jobs", "2"]) == 0
    _, warnings = errors_and_warnings(capsys.readouterr().err)
    complaints = [w for w in warnings if "damaged MPEG data" in w]
    assert len(complaints) == 1 and "b-damaged.mp3" in complaints[0], warnings


# --- landing: every pass to a temporary ---------------------------------------------------------

def test_a_disk_that_fills_during_a_rewrite_pass_leaves_the_old_target(tmp_path, monkeypatch, capsys):
    """An MP3 output measured above the ceiling is written again; when that pass fails (the disk
    filled), the target keeps its old bytes: the first pass's file, above the ceiling, never
    replaced it."""
    import errno

    import kemra.runs.files
    from kemra.audio.io import AudioWriter

    source, target = tmp_path / "square.wav", tmp_path / "t.mp3"
    t = np.arange(3 * SR) / SR
    write(source, np.repeat((0.5 * np.sign(np.sin(2 * np.pi * 1000 * t)))[:, None], 2, axis=1))
    target.write_bytes(b"the old t.mp3, kept byte for byte")
    made = []

    class FillingDisk(AudioWriter):
        """The second output file of the run meets a full disk."""

        def __post_init__(self):
            super().__post_init__()
            made.append(self)

        def write(self, data):
            if len(made) >= 2:
                self._file = _FullDisk(self._file)
            super().write(data)

    monkeypatch.setattr(kemra.runs.files, "AudioWriter", FillingDisk)
    status = main(["process", str(source), str(target), "-e", "gain", "--normalize-lufs", "0",
                   "--true-peak-limit", "-1"])
    errors, _ = errors_and_warnings(capsys.readouterr().err)
    assert len(made) == 2  # the first pass was written, checked and found above the ceiling
    assert status == 1 and errors == [f"kemra: error: {target}: cannot write: {os.strerror(errno.ENOSPC)}"]
    assert target.read_bytes() == b"the old t.mp3, kept byte for byte"
    assert leftovers(tmp_path) == []


class _FullDisk:
    """A SoundFile being written whose writes fail as on a full disk."""

    def __init__(self, file):
        self._wrapped = file

    def write(self, data):
        import errno

        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    def __getattr__(self, name):
        return getattr(self._wrapped, name)


# --- files that are not regular files ----------------------------------------------------------

def _fifo(path):
    os.mkfifo(path)
    return path


def _fifo_input(d):
    return ["process", str(_fifo(d / "in.wav")), str(d / "out.wav"), "-e", "gain"], "in.wav"


def _device_input(d):
    (d / "in.wav").symlink_to("/dev/zero")
    return ["process", str(d / "in.wav"), str(d / "out.wav"), "-e", "gain"], "in.wav"


def _fifo_impulse_response(d):
    write(d / "in.wav", noise())
    return ["process", str(d / "in.wav"), str(d / "out.wav"), "-e",
            f"convolution impulse_response={_fifo(d / 'room.wav')}"], "room.wav"


def _fifo_analyzed(d):
    return ["analyze", str(_fifo(d / "in.wav"))], "in.wav"


def _fifo_in_a_recipe_folder(step):
    def setup(d):
        (d / "in").mkdir()
        write(d / "in" / "clip.wav", noise())
        (d / "sounds").mkdir()
        _fifo(d / "sounds" / "n.wav")
        (d / "recipe.json").write_text(json.dumps({"compose": [{"type": step, "folder": str(d / "sounds")}]}))
        return ["augment", str(d / "in"), str(d / "out"), "--recipe", str(d / "recipe.json"), "--copies", "1",
                "--seed", "1"], "n.wav"
    return setup


NOT_REGULAR = [("fifo-input", _fifo_input, "a FIFO"), ("device-input", _device_input, "a character device"),
               ("fifo-impulse-response", _fifo_impulse_response, "a FIFO"), ("fifo-analyzed", _fifo_analyzed, "a FIFO"),
               ("fifo-noise", _fifo_in_a_recipe_folder("background_noise"), "a FIFO"),
               ("fifo-room", _fifo_in_a_recipe_folder("impulse_response"), "a FIFO")]


@pytest.mark.parametrize(("setup", "kind"), [n[1:] for n in NOT_REGULAR], ids=[n[0] for n in NOT_REGULAR])
def test_a_file_that_is_not_a_regular_file_is_refused_without_blocking(tmp_path, setup, kind):
    """Opening a FIFO for reading waits for a writer, inside a library that no signal gets out of;
    such files, and devices, are refused in one line before anything opens them."""
    command, name = setup(tmp_path)
    done = subprocess.run([KEMRA, *command], capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
    errors = [line for line in done.stderr.splitlines() if line.startswith("kemra: error: ")]
    assert done.returncode == 1 and len(errors) == 1 and "Traceback" not in done.stderr, done.stderr
    assert name in errors[0] and f"is {kind}" in errors[0] and "not a regular file" in errors[0], errors
    assert leftovers(tmp_path) == [] and not (tmp_path / "out.wav").exists()


# --- values --------------------------------------------------------------------------------------

# (--effect text, the warning, the spec whose output the core gives instead)
RANGES = [
    ("compressor ratio=-5", "compressor: 'ratio' = -5 is outside its range (at least 1); 1 is used",
     {"type": "compressor", "ratio": 1}),
    ("chorus mix=1.5", "chorus: 'mix' = 1.5 is outside its range (0 to 1); 1 is used", {"type": "chorus", "mix": 1}),
    ("phaser stages=0", "phaser: 'stages' = 0 is outside its range (at least 1", {"type": "phaser", "stages": 1}),
    ("lowpass frequency_hz=2", "lowpass: 'frequency_hz' = 2 is outside its range (5 Hz to 0.499 x sample rate); 5 is used",
     {"type": "lowpass", "frequency_hz": 5}),
    ("lowpass frequency_hz=30000", "lowpass: 'frequency_hz' = 30000 is outside its range (5 Hz to 0.499 x sample rate); "
     "23952 is used at 48000 Hz", {"type": "lowpass", "frequency_hz": 23952}),
    ("clip threshold=-0.5", None, {"type": "clip", "threshold": 0.5}),
]


@pytest.mark.parametrize(("text", "warning", "used"), RANGES, ids=[r[0] for r in RANGES])
def test_out_of_range_values_warn_with_the_value_the_core_uses(tmp_path, capsys, text, warning, used):
    source, target = tmp_path / "in.wav", tmp_path / "out.wav"
    data = write(source, noise(6000, amplitude=0.9))
    assert main(["process", str(source), str(target), "-e", text]) == 0
    _, warnings = errors_and_warnings(capsys.readouterr().err)
    ranged = [w for w in warnings if "outside its range" in w]
    assert (ranged == []) if warning is None else (len(ranged) == 1 and warning in ranged[0]), ranged
    assert np.array_equal(read(target), _kemra_core.process_pipeline(data, SR, [used]))


@pytest.mark.parametrize(("option", "value", "unit"), [
    ("--normalize-lufs", "1e308", "LUFS"), ("--normalize-lufs", "-400", "LUFS"),
    ("--normalize-peak", "1e300", "dBTP"), ("--true-peak-limit", "-1e308", "dBTP"),
])
def test_level_targets_out_of_range_are_refused_up_front_with_the_range(tmp_path, capsys, option, value, unit):
    from kemra.levels.landing import TARGET_RANGE, Levelling

    source, target = tmp_path / "in.wav", tmp_path / "out.wav"
    write(source, noise())
    assert main(["process", str(source), str(target), "-e", "gain", f"{option}={value}"]) == 2
    [line] = capsys.readouterr().err.splitlines()
    low, high = TARGET_RANGE
    assert line.startswith("kemra: error: ") and option in line and f"{low:g} to {high:g} {unit}" in line, line
    assert len(line) < 200 and not target.exists()
    with pytest.raises(ValueError, match=f"{low:g} to {high:g} {unit}"):
        Levelling(**{option[2:].replace("-", "_"): float(value)})


# --- formats -------------------------------------------------------------------------------------

def test_every_listed_extension_is_written_and_read_back(tmp_path, capsys):
    source = tmp_path / "in.wav"
    write(source, 0.5 * np.sin(np.arange(9600)[:, None] * [0.05, 0.07]), subtype="PCM_16")
    for ext in extensions():
        target = tmp_path / f"out.{ext}"
        assert main(["process", str(source), str(target), "-e", "gain db=-3"]) == 0, capsys.readouterr().err
        with open_reader(target) as reader:  # .m4a through FFmpeg's decoders, the others through libsndfile
            frames = len(reader.read(-1))
            assert (reader.sample_rate, reader.channels) == (SR, 2) and abs(frames - 9600) < 2000, ext


# (input extension and sample format, output extension, the output's container and sample format)
CONVERSIONS = [
    ("mp3", None, "wav", "WAV", "FLOAT"),
    ("mp3", None, "flac", "FLAC", "PCM_24"),
    ("opus", None, "wav", "WAV", "FLOAT"),
    ("wav", "PCM_16", "opus", "OGG", "OPUS"),
    ("wav", "PCM_16", "ogg", "OGG", "VORBIS"),
    ("wav", "PCM_24", "mp3", "MP3", "MPEG_LAYER_III"),
    ("flac", "PCM_16", "wav", "WAV", "PCM_16"),
    ("wav", "FLOAT", "aiff", "AIFF", "FLOAT"),
]


@pytest.mark.parametrize(("ext_in", "subtype_in", "ext_out", "container", "subtype"), CONVERSIONS,
                         ids=[f"{c[0]}-{c[2]}" for c in CONVERSIONS])
def test_output_gets_a_sample_format_its_container_holds(tmp_path, capsys, ext_in, subtype_in, ext_out, container, subtype):
    source, target = tmp_path / f"in.{ext_in}", tmp_path / f"out.{ext_out}"
    kwargs = {"format": "OGG", "subtype": "OPUS"} if ext_in == "opus" else {"subtype": subtype_in}
    soundfile.write(source, noise(9600, amplitude=0.3), SR, **kwargs)
    assert main(["process", str(source), str(target), "-e", "gain db=-1"]) == 0, capsys.readouterr().err
    info = soundfile.info(target)
    assert (info.format, info.subtype) == (container, subtype)


def test_tags_are_copied_where_both_formats_hold_them(tmp_path, capsys):
    source = tmp_path / "in.flac"
    tags = {"title": "Night drive", "artist": "Kemra", "album": "Tests", "date": "2024", "genre": "Noise"}
    with soundfile.SoundFile(source, "w", SR, 2, "PCM_16") as f:
        for key, value in tags.items():
            setattr(f, key, value)
        f.write(noise())
    # AIFF's header has room for a title and an artist, not for the others.
    for ext, dropped in [("flac", []), ("wav", []), ("aiff", ["album", "date", "genre"])]:
        assert main(["process", str(source), str(tmp_path / f"out.{ext}"), "-e", "gain"]) == 0
        with soundfile.SoundFile(tmp_path / f"out.{ext}") as f:
            kept = f.copy_metadata()
        assert {k: v for k, v in kept.items() if k in tags} == {k: tags[k] for k in tags if k not in dropped}
        err = capsys.readouterr().err
        assert (f"does not hold the tags {', '.join(dropped)}; they were not copied" in err) if dropped else err == ""


@pytest.mark.parametrize(("ext", "advice"), [("wav", "--subtype FLOAT"), ("flac", ".flac holds no float samples")])
def test_clipping_advice_fits_the_output_format(tmp_path, capsys, ext, advice):
    source = tmp_path / "in.wav"
    write(source, noise(amplitude=0.9))
    assert main(["process", str(source), str(tmp_path / f"o.{ext}"), "-e", "gain db=12", "--subtype", "PCM_16"]) == 0
    (warning,) = errors_and_warnings(capsys.readouterr().err)[1]
    assert "beyond full scale were clipped" in warning and advice in warning


# --- folders -------------------------------------------------------------------------------------

def test_folder_mirrors_subfolders_converts_and_counts_what_it_skips(tmp_path, capsys):
    source = tmp_path / "in"
    (source / "sub" / "deeper").mkdir(parents=True)
    expected = {"a.flac": write(source / "a.wav", noise(seed=1)),
                "sub/b.flac": write(source / "sub" / "b.aiff", noise(seed=2), subtype="PCM_24"),
                "sub/deeper/c.flac": write(source / "sub" / "deeper" / "c.flac", noise(seed=3), subtype="PCM_16")}
    (source / "sub" / "readme.txt").write_text("not audio")
    target = tmp_path / "out"
    assert main(["process", str(source), str(target), "-e", "gain", "--format", "flac"]) == 0
    err = capsys.readouterr().err
    assert "1 of 1 files processed;" in err and "skipped 1 subfolder (sub)" in err and "-r/--recursive" in err
    assert main(["process", str(source), str(target), "-e", "gain", "--format", "flac", "-r"]) == 0
    err = capsys.readouterr().err
    assert "3 of 3 files processed;" in err and "skipped 1 file that is not audio by extension (readme.txt)" in err
    written = sorted(str(p.relative_to(target)) for p in target.rglob("*") if p.is_file())
    assert written == sorted(expected)
    for name, data in expected.items():
        assert np.max(np.abs(read(target / name) - data)) <= 2.0 ** -15


@pytest.mark.parametrize(("recursive", "words"), [
    (False, "skipped 1 subfolder (real) (-r/--recursive enters subfolders) and 1 linked folder (link; symbolic "
            "links to folders are not followed) and 1 hidden folder (.cache)"),
    (True, "skipped 1 linked folder (link; symbolic links to folders are not followed) and 1 hidden folder (.cache)\n"),
], ids=["plain", "recursive"])
def test_skipped_folders_are_named_with_the_reason_they_were_skipped(tmp_path, capsys, recursive, words):
    source = tmp_path / "in"
    (source / "real").mkdir(parents=True)
    (source / ".cache").mkdir()
    (source / "link").symlink_to(source / "real")
    for path in (source / "a.wav", source / "real" / "b.wav", source / ".cache" / "c.wav"):
        write(path, noise())
    assert main(["process", str(source), str(tmp_path / "out"), "-e", "gain", *(["-r"] if recursive else [])]) == 0
    err = capsys.readouterr().err
    assert words in err + "\n", err
    assert f"{1 + recursive} of {1 + recursive} files processed" in err


def _planted_links(d):
    (d / "in").mkdir()
    for name in "abc":
        write(d / "in" / f"{name}.wav", noise(seed=ord(name)))
    (d / "victim.txt").write_text("unrelated")
    (d / "out").mkdir()
    (d / "out" / "a.wav").symlink_to("../in/b.wav")
    (d / "out" / "c.wav").symlink_to("../victim.txt")
    return "in", "out", []


def _link_to_outside(d):
    _planted_links(d)
    (d / "out" / "a.wav").unlink()
    return "in", "out", []


def _hard_link_to_an_input(d):
    _planted_links(d)
    for name in ("a.wav", "c.wav"):
        (d / "out" / name).unlink()
    os.link(d / "in" / "b.wav", d / "out" / "a.wav")
    return "in", "out", []


def _linked_subfolder_in_out(d):
    (d / "in" / "sub").mkdir(parents=True)
    write(d / "in" / "sub" / "a.wav", noise())
    (d / "elsewhere").mkdir()
    (d / "out").mkdir()
    (d / "out" / "sub").symlink_to("../elsewhere")
    return "in", "out", ["-r"]


def _in_inside_out(d):
    (d / "x" / "s" / "s").mkdir(parents=True)
    write(d / "x" / "s" / "a.wav", noise(seed=1))
    write(d / "x" / "s" / "s" / "a.wav", noise(seed=2))
    return "x/s", "x", ["-r"]


# (id, set-up returning IN, OUT and extra arguments, words of the one error line): each run is
# refused as a whole, nothing written anywhere
REFUSED = [
    ("link-to-an-input-and-outside", _planted_links, ["out/a.wav: is a symbolic link to the input in/b.wav; "
                                                      "nothing was written (1 more output refused too)"]),
    ("link-to-outside", _link_to_outside, ["out/c.wav: is a symbolic link to ", "victim.txt, outside out; "]),
    ("hard-link-to-an-input", _hard_link_to_an_input, ["out/a.wav: is a hard link to the input in/b.wav"]),
    ("linked-subfolder-in-out", _linked_subfolder_in_out,
     ["out/sub/a.wav: leads through a symbolically linked folder to ", "elsewhere/a.wav, outside out"]),
    ("in-inside-out-recursive", _in_inside_out,
     ["x/s/a.wav: is an input of this run, and the output of x/s/s/a.wav would replace it; nothing was written"]),
]


def _snapshot(folder):
    return {str(p.relative_to(folder)): (p.is_symlink(), p.read_bytes() if p.is_file() else None)
            for p in sorted(folder.rglob("*"))}


@pytest.mark.parametrize(("setup", "words"), [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_a_folder_run_whose_output_would_land_on_an_input_or_outside_out_is_refused(tmp_path, capsys, monkeypatch,
                                                                                   setup, words):
    monkeypatch.chdir(tmp_path)
    source, target, extra = setup(tmp_path)
    before = _snapshot(tmp_path)
    assert main(["process", source, target, "-e", "gain db=-6", *extra]) == 1
    (line,) = errors_and_warnings(capsys.readouterr().err)[0]
    for word in words:
        assert word in line
    assert _snapshot(tmp_path) == before


def test_a_link_planted_after_the_plan_is_refused_for_its_file(tmp_path):
    (tmp_path / "in").mkdir()
    for name in "ab":
        write(tmp_path / "in" / f"{name}.wav", noise())
    (tmp_path / "victim.txt").write_text("unrelated")
    plan = plan_folder(tmp_path / "in", tmp_path / "out")
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "a.wav").symlink_to(tmp_path / "victim.txt")
    summary = process_folder(tmp_path / "in", tmp_path / "out", [{"type": "gain"}], plan=plan, stream=io.StringIO())
    assert [r.error for r in summary.results] == [
        f"{tmp_path}/out/a.wav: is a symbolic link to {tmp_path}/victim.txt, outside the output folder "
        f"{tmp_path}/out; not written", None]
    assert (tmp_path / "victim.txt").read_text() == "unrelated"


def test_an_output_folder_inside_the_input_folder_is_never_read_as_input(tmp_path, capsys):
    source = tmp_path / "in"
    (source / "sub").mkdir(parents=True)
    write(source / "a.wav", noise(seed=1))
    write(source / "sub" / "b.wav", noise(seed=2))
    for _ in range(2):  # the second run finds the first one's outputs inside IN
        assert main(["process", str(source), str(source / "out"), "-e", "gain db=-6", "-r"]) == 0
        assert "2 of 2 files processed;" in capsys.readouterr().err
    written = sorted(str(p.relative_to(source / "out")) for p in (source / "out").rglob("*"))
    assert written == ["a.wav", "sub", "sub/b.wav"]


def test_two_inputs_converted_to_one_output_name_fail_the_second(tmp_path, capsys):
    source = tmp_path / "in"
    source.mkdir()
    write(source / "a.flac", noise(seed=1), subtype="PCM_16")
    write(source / "a.wav", noise(seed=2), subtype="PCM_16")
    assert main(["process", str(source), str(tmp_path / "out"), "-e", "gain", "--format", "mp3"]) == 1
    errors, _ = errors_and_warnings(capsys.readouterr().err)
    assert len(errors) == 1 and "a.wav: its output" in errors[0] and "also the output of" in errors[0]


# --- interruption, memory, start-up (subprocesses) -----------------------------------------------

@pytest.fixture(scope="module")
def long_input(tmp_path_factory):
    """A minute of stereo audio: seconds of work through a heavy chain."""
    folder = tmp_path_factory.mktemp("long")
    write(folder / "long.wav", noise(60 * SR, amplitude=0.3))
    return folder / "long.wav"


HEAVY = ["-e", "lowpass stages=200", "-e", "chorus", "-e", "compressor"]
# Millions of sections: the first chunk of a short file, the whole file, alone takes many seconds.
HEAVY_CHUNK = ["-e", "lowpass stages=3000000"]


def cli(sigint="signal.default_int_handler"):
    """The command line started with this SIGINT handler: by default Python's own, which a background
    test run starts without (kemra leaves an ignored SIGINT ignored, as a background job expects)."""
    return [sys.executable, "-c", f"import signal, sys; signal.signal(signal.SIGINT, {sigint}); "
                                  "from kemra.cli.main import main; sys.exit(main())"]


def wait_until_writing(process, folder):
    deadline = time.monotonic() + 30
    while not leftovers(folder) and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    time.sleep(0.3)


def stop_with_signal(process, signum, status, tmp_path, target):
    """Sends `signum` to a busy kemra child and checks that it stops promptly, leaving nothing."""
    assert process.poll() is None, "finished before it could be interrupted"
    sent = time.monotonic()
    process.send_signal(signum)
    try:
        _, err = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    # The goal is 0.2 s at most; the bound leaves room for a busy machine and still fails a run
    # that finishes its chunk, its files or its chain check before it stops (many seconds each).
    assert time.monotonic() - sent < 2.0, err
    assert process.returncode == status, err
    assert f"interrupted by {signal.Signals(signum).name}" in err and "Traceback" not in err, err
    assert leftovers(tmp_path) == []
    assert not target.exists() if target.suffix else list(target.iterdir()) == []
    return err


@pytest.mark.parametrize("mode", ["file", "folder"])
@pytest.mark.parametrize("effects", [HEAVY, HEAVY_CHUNK], ids=["many chunks", "one heavy chunk"])
@pytest.mark.parametrize(("signum", "status"), [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["SIGINT", "SIGTERM"])
def test_a_signal_stops_the_run_promptly_and_leaves_nothing(tmp_path, long_input, mode, effects, signum, status):
    source, target, extra = long_input, tmp_path / "out.wav", []
    if effects is HEAVY_CHUNK:
        source = tmp_path / "short.wav"
        write(source, noise(4096))
    if mode == "folder":  # files stopped in the pool's threads
        folder, target, extra = tmp_path / "in", tmp_path / "out", ["--jobs", "2"]
        folder.mkdir()
        for n in range(4):
            os.link(source, folder / f"f{n}.wav")
        source = folder
    process = subprocess.Popen([*cli(), "process", str(source), str(target), *effects, *extra],
                               stderr=subprocess.PIPE, text=True)
    wait_until_writing(process, tmp_path)
    stop_with_signal(process, signum, status, tmp_path, target)


def test_an_ignored_sigint_stays_ignored_and_sigterm_still_stops(tmp_path):
    source, target = tmp_path / "short.wav", tmp_path / "out.wav"
    write(source, noise(4096))
    process = subprocess.Popen([*cli("signal.SIG_IGN"), "process", str(source), str(target), *HEAVY_CHUNK],
                               stderr=subprocess.PIPE, text=True)
    wait_until_writing(process, tmp_path)
    process.send_signal(signal.SIGINT)
    time.sleep(0.5)
    stop_with_signal(process, signal.SIGTERM, 143, tmp_path, target)


@pytest.mark.parametrize(("signum", "status"), [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["SIGINT", "SIGTERM"])
def test_a_signal_stops_the_check_of_a_long_chain(tmp_path, signum, status):
    # The first entry has a value outside its range: the warning about it shows that the check
    # has begun; the other 200,000 entries take seconds to check.
    chain = tmp_path / "chain.json"
    chain.write_text(json.dumps([{"type": "pan", "position": 5}] + [{"type": "gain"}] * 200_000))
    source, target = tmp_path / "in.wav", tmp_path / "out.wav"
    write(source, noise())
    process = subprocess.Popen([*cli(), "process", str(source), str(target), "-c", str(chain)],
                               stderr=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([process.stderr], [], [], 30)
        first = process.stderr.readline() if ready else "(nothing within 30 s)"
        assert "'position' = 5 is outside its range" in first, first
    except BaseException:
        process.kill()
        process.communicate()
        raise
    err = stop_with_signal(process, signum, status, tmp_path, target)
    assert "while reading and checking the chain" in err, err


@pytest.mark.parametrize("effect", ["lowpass", "phaser"])
def test_stop_set_from_another_thread_ends_a_heavy_chunk(tmp_path, effect):
    """process_file outside the main thread (as in a folder run's pool), stopped mid-chunk."""
    source, target = tmp_path / "short.wav", tmp_path / "out.wav"
    write(source, noise(4096))
    stop = threading.Event()
    outcome = []

    def run():
        try:
            process_file(source, target, [{"type": effect, "stages": 3_000_000}], stop=stop)
            outcome.append("finished")
        except Exception as exc:
            outcome.append(exc)

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    deadline = time.monotonic() + 30
    while not leftovers(tmp_path) and worker.is_alive() and time.monotonic() < deadline:
        time.sleep(0.02)  # wait until it is writing
    time.sleep(0.3)
    assert worker.is_alive(), outcome
    sent = time.monotonic()
    stop.set()
    worker.join(timeout=60)
    assert time.monotonic() - sent < 2.0  # seconds of work were left in the chunk
    assert len(outcome) == 1 and isinstance(outcome[0], Interrupted), outcome
    assert outcome[0].frames_done == 0 and outcome[0].frames_total == 4096
    assert leftovers(tmp_path) == [] and not target.exists()


def test_memory_stays_flat_for_a_long_file(tmp_path):
    """Three minutes of stereo: 69 MB as float32, twice that to hold input and output whole."""
    source = tmp_path / "long.wav"
    with soundfile.SoundFile(source, "w", SR, 2, "PCM_24") as f:
        for seed in range(18):
            f.write(noise(10 * SR, seed=seed, amplitude=0.3))
    effects = ["-e", "highpass", "-e", "compressor", "-e", "chorus", "-e", "delay", "-e", "limiter"]
    probe = ("import resource, subprocess, sys; subprocess.run(sys.argv[1:], check=True); "
             "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    done = subprocess.run([sys.executable, "-c", probe, KEMRA, "process", str(source), str(tmp_path / "out.wav"),
                           *effects], capture_output=True, text=True, timeout=300, check=True)
    peak_mb = int(done.stdout) / 1024
    assert peak_mb < 100, f"peak resident {peak_mb:.0f} MB"
    assert soundfile.info(tmp_path / "out.wav").frames == 180 * SR


def test_help_and_effects_start_without_numpy_or_metadata_lookups():
    import importlib.metadata

    import kemra

    assert kemra.__version__ == importlib.metadata.version("kemra-core")
    probe = ("import sys\nfrom kemra.cli.main import main\ntry: main(sys.argv[1:])\nexcept SystemExit: pass\n"
             "print(sorted(m for m in ('numpy', 'soundfile', '_kemra_core', 'importlib.metadata') if m in sys.modules))")
    for args in (["--help"], ["effects"], ["effects", "phaser"], ["process", "--help"]):
        done = subprocess.run([sys.executable, "-c", probe, *args], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0 and len(done.stdout.splitlines()) > 2, done.stderr
        assert done.stdout.splitlines()[-1] == "[]", (args, done.stdout)


@pytest.mark.parametrize(("ext", "subtype"), [("wav", "FLOAT"), ("wav", "PCM_16"), ("flac", "PCM_16")])
def test_files_in_a_row_reuse_their_chunk_buffers(tmp_path, ext, subtype):
    # Dask's workers make the allocator hand every large block back to the system as soon as it is
    # freed; buffers made afresh for each chunk or each file then cost a page fault per 4 KiB.
    # The 16-bit input, and integer outputs, pass through the integer buffer as well.
    script = f"""
import resource, sys, threading
import numpy as np, soundfile
from kemra.runs.files import process_file
from kemra.runs.folders import plan_folder, process_folder
rng = np.random.default_rng(0)
for n in range(4):
    soundfile.write(f"{tmp_path}/in{{n}}.wav", rng.uniform(-0.5, 0.5, (600000, 2)), 48000, subtype="PCM_16")
def run():
    process_file(f"{tmp_path}/in0.wav", f"{tmp_path}/out0.{ext}", [{{"type": "gain", "db": -3}}], chunk_frames=1 << 18,
                 subtype="{subtype}")
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for n in (1, 2, 3):
        process_file(f"{tmp_path}/in{{n}}.wav", f"{tmp_path}/out{{n}}.{ext}", [{{"type": "gain", "db": -3}}],
                     chunk_frames=1 << 18, subtype="{subtype}")
    print((resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / 3)
worker = threading.Thread(target=run)
worker.start()
worker.join()
"""
    env = dict(os.environ, MALLOC_TRIM_THRESHOLD_="65536")
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    # Fresh buffers would fault in 2 x 2 MiB a file (1024 pages); reused ones, none.
    assert float(done.stdout) < 100
    for n in range(4):  # and nothing of one file stays in the buffers of the next
        source = soundfile.read(tmp_path / f"in{n}.wav", dtype="float32")[0]
        reference = tmp_path / f"reference{n}.{ext}"
        save(reference, _kemra_core.process_pipeline(source, SR, [{"type": "gain", "db": -3}]), SR, subtype=subtype)
        assert np.array_equal(read(tmp_path / f"out{n}.{ext}"), read(reference))


@pytest.mark.parametrize("ext", ["wav", "flac"])
def test_commit_syncs_the_finished_file_then_the_folder_after_the_rename(tmp_path, monkeypatch, ext):
    source, target = tmp_path / "in.wav", tmp_path / f"out.{ext}"
    write(source, noise(3000))
    real_fsync, synced = os.fsync, []

    def spy(fd):
        st = os.fstat(fd)
        if stat.S_ISDIR(st.st_mode):
            synced.append(("folder", target.exists()))
        else:  # what the synced file holds must already be the whole file, its header written
            with soundfile.SoundFile(io.BytesIO(os.pread(fd, st.st_size, 0))) as back:
                synced.append(("file", back.frames))
        real_fsync(fd)

    monkeypatch.setattr(os, "fsync", spy)
    process_file(source, target, [{"type": "gain", "db": -1}])
    assert synced == [("file", 3000), ("folder", True)]
