# SPDX-License-Identifier: BSD-3-Clause
"""`kemra augment` as a long batch job: every output checked before anything is written, by the
same planner as `kemra process`; signals that stop it promptly with a manifest that lists exactly
the copies on disk; a bound on the memory a clip may take; clipping warned about on stderr."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
import soundfile

from kemra.cli.main import main

RATE = 16000


def clip(frames=RATE, seed=0, level=0.1):
    return (np.random.default_rng(seed).standard_normal(frames) * level).astype(np.float32)


def write_recipe(folder, compose=None):
    path = folder / "r.json"
    path.write_text(json.dumps({"seed": 1, "compose": compose or [{"type": "gain", "db": {"uniform": [-3, 3]}}]}))
    return path


def one_error_line(err):
    lines = err.splitlines()
    assert len(lines) == 1 and lines[0].startswith("kemra: error: ") and "Traceback" not in err, err
    return lines[0]


def snapshot(tmp_path):
    """Every file under tmp_path (links as their targets' names) and its bytes."""
    found = {}
    for folder, _, names in os.walk(tmp_path):
        for name in names:
            path = os.path.join(folder, name)
            found[path] = os.readlink(path) if os.path.islink(path) else Path(path).read_bytes()
    return found


# --- outputs refused before anything is written ------------------------------------------------

def same_folder(tmp):
    soundfile.write(tmp / "clips" / "a_0.wav", clip(seed=5), RATE)
    return ["clips", "clips"], "clips/a_0.wav: is an input of this run"


def link_out_of_out(tmp):
    (tmp / "victim").mkdir()
    soundfile.write(tmp / "victim" / "precious.wav", clip(seed=6), RATE)
    (tmp / "out").mkdir()
    (tmp / "out" / "a_0.wav").symlink_to("../victim/precious.wav")
    return ["clips", "out"], "out/a_0.wav: is a symbolic link to"


def hard_link_to_an_input(tmp):
    (tmp / "out").mkdir()
    os.link(tmp / "clips" / "b.wav", tmp / "out" / "a_1.wav")
    return ["clips", "out"], "out/a_1.wav: is a hard link to the input clips/b.wav"


def linked_subfolder_out_of_out(tmp):
    (tmp / "clips" / "sub").mkdir()
    soundfile.write(tmp / "clips" / "sub" / "c.wav", clip(seed=8), RATE)
    (tmp / "victim").mkdir()
    (tmp / "out").mkdir()
    (tmp / "out" / "sub").symlink_to("../victim")
    return ["clips", "out", "-r"], f"out/sub/c_0.wav: leads through a symbolically linked folder to " \
                                   f"{tmp}/victim/c_0.wav, outside out; nothing was written (1 more output refused too)"


def manifest_on_an_input(tmp):
    return ["clips", "out", "--manifest", "clips/b.wav"], "clips/b.wav: is an input of this run"


def manifest_on_a_copy(tmp):
    return ["clips", "out", "--manifest", "out/b_0.wav"], "out/b_0.wav: is also a copy this run writes"


def two_inputs_one_copy_name(tmp):
    soundfile.write(tmp / "clips" / "b.flac", clip(seed=7), RATE)
    return ["clips", "out", "--format", "wav"], "out/b_0.wav: would be a copy of both clips/b.flac and clips/b.wav"


def out_under_a_file(tmp):
    (tmp / "f.txt").write_text("text")
    return ["clips", "f.txt/out"], "f.txt/out: cannot create folder: f.txt is not a folder"


def out_in_proc(tmp):
    return ["clips", "/proc/kemra-out"], "/proc/kemra-out: cannot create folder"


def manifest_under_a_file(tmp):
    (tmp / "f.txt").write_text("text")
    return ["clips", "out", "--manifest", "f.txt/m.jsonl"], "f.txt/m.jsonl: cannot write the manifest there: " \
                                                            "f.txt is not a folder"


def manifest_is_a_folder(tmp):
    (tmp / "m").mkdir()
    return ["clips", "out", "--manifest", "m"], "m: cannot write the manifest there: it is a folder"


@pytest.mark.parametrize("setup", [same_folder, link_out_of_out, hard_link_to_an_input, linked_subfolder_out_of_out,
                                   manifest_on_an_input, manifest_on_a_copy,
                                   two_inputs_one_copy_name, out_under_a_file, out_in_proc, manifest_under_a_file,
                                   manifest_is_a_folder])
def test_an_output_that_cannot_be_written_safely_refuses_the_run_before_anything_is_written(
        tmp_path, monkeypatch, capsys, setup):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "clips").mkdir()
    soundfile.write(tmp_path / "clips" / "a.wav", clip(seed=1), RATE)
    soundfile.write(tmp_path / "clips" / "b.wav", clip(seed=2), RATE)
    write_recipe(tmp_path)
    argv, expected = setup(tmp_path)
    before = snapshot(tmp_path)
    assert main(["augment", *argv, "--recipe", "r.json", "--copies", "2"]) == 1
    line = one_error_line(capsys.readouterr().err)
    assert expected in line, line
    assert snapshot(tmp_path) == before  # no copy, no manifest, no temporary, nothing replaced


@pytest.mark.parametrize("command", [["process", "-e", "gain db=-1"], ["augment", "--recipe", "r.json"]],
                         ids=["process", "augment"])
def test_a_link_to_itself_in_in_is_skipped_with_a_note(tmp_path, monkeypatch, capsys, command):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "d").mkdir()
    soundfile.write(tmp_path / "d" / "a.wav", clip(), RATE)
    (tmp_path / "d" / "x.wav").symlink_to("x.wav")
    write_recipe(tmp_path)
    assert main([command[0], "d", "out", *command[1:]]) == 0
    err = capsys.readouterr().err
    assert "Traceback" not in err and "kemra: skipped 1 link that leads nowhere (x.wav)" in err, err
    assert sorted(os.listdir(tmp_path / "out")) == (["a.wav"] if command[0] == "process"
                                                    else ["a_0.wav", "manifest.jsonl"])


# --- memory ------------------------------------------------------------------------------------

def test_a_clip_over_the_bound_is_refused_by_name_and_the_others_go_on(
        tmp_path, monkeypatch, capsys):
    from kemra.augment import folders

    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(folders, "MAX_CLIP_SAMPLES", 3 * RATE)
    (tmp_path / "clips").mkdir()
    soundfile.write(tmp_path / "clips" / "a.wav", clip(), RATE)
    soundfile.write(tmp_path / "clips" / "long.flac", np.zeros((2 * RATE, 2), np.float32), RATE)
    write_recipe(tmp_path)
    assert main(["augment", "clips", "out", "--recipe", "r.json", "--copies", "2"]) == 1
    err = capsys.readouterr().err
    assert ("kemra: error: clips/long.flac: 64000 samples (32000 frames of 2 channels), more than the 48000 "
            "a clip may hold (cut it into shorter clips)") in err, err
    lines = [json.loads(line) for line in (tmp_path / "out" / "manifest.jsonl").read_text().splitlines()]
    assert [line["output"] for line in lines] == ["a_0.wav", "a_1.wav"]
    assert sorted(os.listdir(tmp_path / "out")) == ["a_0.wav", "a_1.wav", "manifest.jsonl"]


# The peak of this process's own memory: VmHWM starts afresh at exec, where ru_maxrss keeps the
# peak of the process that forked it (pytest's, when the suite has grown it).
PEAK = """
import sys
from kemra.cli.main import main
status = main(sys.argv[1:])
peak_kb = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM:"))
print("PEAK_MB", peak_kb // 1024, "STATUS", status)
"""


def test_a_long_silent_clip_is_refused_before_it_is_read(tmp_path):
    from kemra.augment.folders import MAX_CLIP_SAMPLES

    (tmp_path / "clips").mkdir()
    # Seconds of silence past the bound, in a FLAC of a few hundred kilobytes.
    frames = MAX_CLIP_SAMPLES // 2 + 48000
    with soundfile.SoundFile(tmp_path / "clips" / "silence.flac", "w", 48000, 2, "PCM_16") as out:
        block = np.zeros((1 << 20, 2), np.float32)
        for start in range(0, frames, len(block)):
            out.write(block[:frames - start])
    write_recipe(tmp_path)
    result = subprocess.run([sys.executable, "-c", PEAK, "augment", str(tmp_path / "clips"), str(tmp_path / "out"),
                             "--recipe", str(tmp_path / "r.json")], capture_output=True, text=True, timeout=300)
    words = result.stdout.split()
    assert words[0] == "PEAK_MB" and words[3] == "1", result.stdout + result.stderr
    assert "silence.flac" in result.stderr and "more than the" in result.stderr, result.stderr
    # The clip, read, would take 270 MB as float samples; refused from its header, it is never read.
    assert int(words[1]) < 200, result.stdout


# --- clipping ----------------------------------------------------------------------------------

def test_copies_clipped_to_full_scale_are_warned_about_as_process_warns(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "clips").mkdir()
    soundfile.write(tmp_path / "clips" / "a.wav", clip(level=0.3), RATE, subtype="PCM_16")
    write_recipe(tmp_path, [{"type": "gain", "db": {"choice": [0, 12]}}])
    assert main(["augment", "clips", "out", "--recipe", "r.json", "--copies", "6"]) == 0
    warnings = [line for line in capsys.readouterr().err.splitlines() if line.startswith("kemra: warning:")]
    lines = [json.loads(line) for line in (tmp_path / "out" / "manifest.jsonl").read_text().splitlines()]
    clipped = [line for line in lines if "clipped" in line]
    assert 0 < len(clipped) < len(lines)
    assert warnings == [f"kemra: warning: out{os.sep}{line['output']}: {line['clipped']} samples beyond full scale "
                        "were clipped (write float samples with --subtype FLOAT to keep them)" for line in clipped]


# --- signals -----------------------------------------------------------------------------------

def cli():
    """The `kemra` command with Python's own SIGINT handler, which a background test run starts without."""
    return [sys.executable, "-c", "import signal; signal.signal(signal.SIGINT, signal.default_int_handler); "
                                  "from kemra.cli.main import run; run()"]


@pytest.mark.parametrize(("signals", "copies", "files", "status"), [
    ([signal.SIGTERM], 60, 1, 143),
    ([signal.SIGINT], 60, 1, 130),
    ([signal.SIGINT, signal.SIGINT], 60, 1, 130),  # the second 50 ms after the first
    ([signal.SIGINT, signal.SIGTERM, signal.SIGINT], 10**9, 1, 130),
    ([signal.SIGTERM, signal.SIGINT], 60, 3, 143),  # two files being made, one not begun
], ids=["SIGTERM", "SIGINT", "SIGINT twice", "three signals, a billion copies", "two jobs"])
def test_a_signal_stops_the_run_without_waiting_for_the_copy_being_made_with_a_true_manifest(
        tmp_path, signals, copies, files, status):
    (tmp_path / "clips").mkdir()
    # Four seconds through a long cascade: a fraction of a second a copy, many seconds for all 60.
    for n in range(files):
        soundfile.write(tmp_path / "clips" / f"{'abc'[n]}.wav", clip(4 * RATE, seed=n), RATE)
    write_recipe(tmp_path, [{"type": "lowpass", "stages": 800, "frequency_hz": {"uniform": [2000, 4000]}}])
    out = tmp_path / "out"
    process = subprocess.Popen([*cli(), "augment", str(tmp_path / "clips"), str(out), "--recipe",
                                str(tmp_path / "r.json"), "--copies", str(copies), "--jobs", str(min(files, 2))],
                               stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not (out / "a_1.wav").exists() and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    assert process.poll() is None, "finished before it could be interrupted"
    sent = time.monotonic()
    for signum in signals:
        process.send_signal(signum)
        time.sleep(0.05)
    try:
        _, err = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    # A copy takes about 0.2 s here; the bound leaves room for a busy machine and still fails a
    # run that finishes the file's 60 copies (many seconds) before it stops.
    assert time.monotonic() - sent < 3.0, err
    assert process.returncode == status, err
    assert f"interrupted by {signals[0].name}" in err and "Traceback" not in err, err
    lines = [json.loads(line) for line in (out / "manifest.jsonl").read_text().splitlines()]
    copies_on_disk = sorted(name for name in os.listdir(out) if name != "manifest.jsonl")
    assert len(lines) >= 2 and sorted(line["output"] for line in lines) == copies_on_disk, (lines, copies_on_disk)
    for source in {line["source"] for line in lines}:  # each file's first copies, in order
        numbers = [line["copy"] for line in lines if line["source"] == source]
        assert numbers == list(range(len(numbers))), numbers
    assert "c.wav" not in {line["source"] for line in lines}
    assert f"{len(lines)} copies of {files} input file{'s' if files > 1 else ''} written" in err, err
