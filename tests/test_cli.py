# SPDX-License-Identifier: BSD-3-Clause
"""The kemra command line end to end on small generated files."""

import io
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import soundfile

import _kemra_core
import kemra.cli.demo
import kemra.runs.files
from kemra import Chain, ChainError, check_chain
from kemra.augment import RecipeError, from_dict
from kemra.cli.main import main
from kemra.cli.demo import DEMO_CHAIN
from kemra.runs.progress import ProgressBar
from kemra.chains.reference import EFFECTS

CHAIN = [{"type": "compressor", "threshold_db": -20, "ratio": 3}, {"type": "gain", "db": -2.5}]
EXTRA = "clip threshold=0.7"
FULL_CHAIN = CHAIN + [{"type": "clip", "threshold": 0.7}]


def write_noise(path, frames=4000, channels=2, sample_rate=48000, subtype="FLOAT", seed=0, amplitude=0.9):
    rng = np.random.default_rng(seed)
    data = (amplitude * rng.uniform(-1, 1, (frames, channels))).astype(np.float32)
    soundfile.write(path, data, sample_rate, subtype=subtype)
    return soundfile.read(path, dtype="float32", always_2d=True)[0]  # what the file really holds


@pytest.fixture
def chain_file(tmp_path):
    path = tmp_path / "chain.json"
    path.write_text(json.dumps(CHAIN))
    return path


def leftovers(folder):
    """Temporary files a write may have left behind."""
    return [p.name for p in Path(folder).iterdir() if p.name.endswith(".part")]


def one_error_line(captured):
    lines = captured.err.strip().splitlines()
    assert len(lines) == 1, captured.err
    assert "Traceback" not in captured.err
    return lines[0]


@pytest.mark.parametrize(("ext", "subtype", "channels", "sample_rate"), [
    ("wav", "FLOAT", 2, 48000),
    ("flac", "PCM_24", 1, 44100),
    ("wav", "PCM_16", 6, 96000),
    ("flac", "PCM_16", 6, 44100),
    ("aiff", "PCM_24", 2, 96000),
])
def test_process_keeps_rate_channels_and_sample_format(tmp_path, chain_file, capsys, ext, subtype, channels, sample_rate):
    source, target = tmp_path / f"in.{ext}", tmp_path / "out" / f"result.{ext}"
    data = write_noise(source, channels=channels, sample_rate=sample_rate, subtype=subtype)
    status = main(["process", str(source), str(target), "--chain", str(chain_file), "--effect", EXTRA])
    assert status == 0, capsys.readouterr().err
    info = soundfile.info(target)
    assert (info.samplerate, info.channels, info.subtype, info.frames) == (sample_rate, channels, subtype, 4000)
    expected = _kemra_core.process_pipeline(data, sample_rate, FULL_CHAIN)
    written = soundfile.read(target, dtype="float32", always_2d=True)[0]
    if subtype == "FLOAT":
        assert np.array_equal(written, expected)
    else:  # integer formats: the processed float32 signal, quantised
        bits = int(subtype.split("_")[1])
        assert np.max(np.abs(written - expected)) <= 2.0 ** (1 - bits)
    assert leftovers(target.parent) == []


def test_output_format_follows_the_extension_and_subtype_can_be_chosen(tmp_path, capsys):
    source = tmp_path / "in.wav"
    write_noise(source, subtype="FLOAT")
    assert main(["process", str(source), str(tmp_path / "a.flac"), "-e", "gain"]) == 0
    assert soundfile.info(tmp_path / "a.flac").subtype == "PCM_24"  # FLAC has no float: keep 24 bits
    assert main(["process", str(source), str(tmp_path / "b.wav"), "-e", "gain", "--subtype", "pcm_16"]) == 0
    assert soundfile.info(tmp_path / "b.wav").subtype == "PCM_16"


def test_integer_output_clips_instead_of_wrapping(tmp_path, capsys):
    source, target = tmp_path / "in.wav", tmp_path / "out.wav"
    soundfile.write(source, np.array([[0.5], [1.5], [-3.0], [0.25]], dtype=np.float32), 48000, subtype="FLOAT")
    assert main(["process", str(source), str(target), "-e", "gain", "--subtype", "PCM_16"]) == 0
    written = soundfile.read(target, dtype="int16")[0]
    assert list(written) == [16384, 32767, -32768, 8192]
    assert "2 samples beyond full scale were clipped" in capsys.readouterr().err


@pytest.fixture
def built_chains(monkeypatch):
    """The (specs, block_size, workers) of every Chain the file layer builds."""
    calls = []

    def recording(specs, sample_rate, channels, *, block_size=2048, workers=1, stop=None):
        calls.append((specs, block_size, workers))
        return Chain(specs, sample_rate, channels, block_size=block_size, workers=workers, stop=stop)

    monkeypatch.setattr(kemra.runs.files, "Chain", recording)
    return calls


def test_block_size_and_workers_reach_the_core_and_effects_follow_the_chain(tmp_path, chain_file, built_chains):
    source = tmp_path / "in.wav"
    write_noise(source)
    args = ["process", str(source), str(tmp_path / "o.wav"), "-c", str(chain_file), "-e", EXTRA, "-e", "stereo_width width=0"]
    assert main([*args, "--block-size", "7", "--workers", "3"]) == 0
    assert built_chains == [(FULL_CHAIN + [{"type": "stereo_width", "width": 0}], 7, 3)]


def test_effects_alone_make_the_chain_and_integers_stay_integers(tmp_path, built_chains):
    source = tmp_path / "in.wav"
    write_noise(source)
    assert main(["process", str(source), str(tmp_path / "o.wav"), "-e", "phaser stages=6 rate_hz=1e-1 mix=.5"]) == 0
    spec = built_chains[0][0][0]
    assert spec == {"type": "phaser", "stages": 6, "rate_hz": 0.1, "mix": 0.5}
    assert isinstance(spec["stages"], int) and isinstance(spec["mix"], float)


def _misspelt_by_chain(tmp_path):
    Chain([{"type": "compressor", "threshold": -20}], 48000, 2)


def _misspelt_by_check(tmp_path):
    check_chain([{"type": "compressor", "threshold": -20}])


def _misspelt_by_recipe(tmp_path):
    from_dict({"compose": [{"type": "compressor", "threshold": -20}]})


def _misspelt_in(tmp_path, arguments):
    source, target = tmp_path / "in.wav", tmp_path / "out.wav"
    write_noise(source)
    if isinstance(arguments, str):
        (tmp_path / "chain.json").write_text(arguments)
        arguments = ["-c", str(tmp_path / "chain.json")]
    status = main(["process", str(source), str(target), *arguments])
    assert not target.exists() and leftovers(tmp_path) == []
    return status


# A key its type does not read (here 'threshold' for 'threshold_db', which would leave the
# compressor at its default of -18 dB) is refused wherever a chain is written.
@pytest.mark.parametrize(("make", "where"), [
    (_misspelt_by_chain, "specs[0]: "),
    (_misspelt_by_check, "specs[0]: "),
    (lambda tmp_path: _misspelt_in(tmp_path, '[{"type": "compressor", "threshold": -20}]'), "chain.json, entry [0]: "),
    (lambda tmp_path: _misspelt_in(tmp_path, ["-e", "compressor threshold=-20"]),
     "--effect 'compressor threshold=-20': "),
    (_misspelt_by_recipe, ""),
], ids=["Chain", "check_chain", "chain file", "-e", "recipe"])
def test_a_key_its_type_does_not_read_is_an_error_on_every_surface(tmp_path, capsys, make, where):
    try:
        status = make(tmp_path)
    except (ChainError, RecipeError) as exc:
        message = str(exc)
    else:
        assert status == 1
        message = one_error_line(capsys.readouterr()).removeprefix("kemra: error: ")
        assert message.startswith(str(tmp_path) if where.startswith("chain.json") else where)
    assert where in message
    assert "compressor: unknown key 'threshold' (did you mean 'threshold_db'? its keys: threshold_db, " in message


def _chain_case(tmp_path, content):
    path = tmp_path / "chain.json"
    path.write_text(content) if isinstance(content, str) else path.write_bytes(content)
    return ["--chain", str(path)]


# (id, extra arguments or a chain file's content, the words the one error line must hold)
ERRORS = [
    ("missing-chain-file", ["--chain", "nowhere.json"], ["nowhere.json", "not found"]),
    ("malformed-json", '[{"type": "gain",}]', ["chain.json", "not valid JSON", "line 1"]),
    ("not-utf8", b'[{"type": "gain\xff"}]', ["chain.json", "UTF-8"]),
    ("not-a-list", '{"type": "gain"}', ["chain.json", "list", "not an object"]),
    ("entry-not-object", '[{"type": "gain"}, 5]', ["chain.json, entry [1]", "not a int"]),
    ("unknown-type", '[{"type": "gain"}, {"type": "compresor"}]',
     ["entry [1]", "Unknown effect type: compresor (did you mean compressor?)"]),
    ("missing-type", '[{"db": 3}]', ["entry [0]", "Effect spec is missing the 'type' field."]),
    ("duplicate-key", '[{"type": "gain", "db": 1, "db": 2}]', ["chain.json", "'db' is given twice"]),
    ("bad-value", '[{"type": "compressor", "ratio": "3"}]', ["entry [0]: compressor: 'ratio' must be a number, got '3'"]),
    ("null-value", '[{"type": "gain", "db": null}]', ["entry [0]: gain: 'db' must be a number, got null"]),
    ("float-stages", '[{"type": "phaser", "stages": 4.0}]', ["entry [0]: phaser: 'stages' must be an integer, got 4.0"]),
    ("huge-stages", '[{"type": "lowpass", "stages": 3000000000}]', ["lowpass: 'stages' must be an integer", "3000000000"]),
    ("huge-delay", '[{"type": "delay", "delay_ms": 1e15}]', ["in.wav", "memory", "delay: 'delay_ms' 1e+15 needs"]),
    ("effect-bad-number", ["-e", "compressor ratio=abc"],
     ["--effect 'compressor ratio=abc': compressor: 'ratio' must be a number, got 'abc'"]),
    ("effect-fractional-stages", ["-e", "lowpass stages=2.5"], ["lowpass: 'stages' must be an integer, got 2.5"]),
    ("effect-duplicate-key", ["-e", "gain db=1 db=2"], ["--effect 'gain db=1 db=2'", "'db' is given twice"]),
    ("effect-unknown-type", ["-e", "shimmer size=3"], ["--effect 'shimmer size=3'", "Unknown effect type: shimmer"]),
    ("effect-no-pair", ["-e", "gain -6"], ["--effect 'gain -6'", "key=value"]),
    ("bad-block-size", ["-e", "gain", "--block-size", "-4"], ["--block-size", "negative"]),
    ("huge-block-size", ["-e", "dynamic_eq", "--block-size", str(2**64)],
     ["--block-size", "above the largest block_size, 18446744073709551615"]),
    ("largest-block-size-held-back", ["-e", "dynamic_eq", "--block-size", str(2**64 - 1)],
     ["block_size 18446744073709551615 is too large", "at most", "frames fit"]),
    ("huge-workers", ["-e", "gain", "--workers", str(2**32)], ["--workers", "above the largest workers, 4294967295"]),
    ("unknown-subtype", ["-e", "gain", "--subtype", "PCM_99"], ["--subtype", "PCM_99"]),
    ("subtype-not-in-format", ["-e", "gain", "--subtype", "VORBIS"], ["out.wav", "VORBIS", "not available for .wav"]),
    ("format-for-a-file", ["-e", "gain", "--format", "flac"], ["--format", "folders"]),
    ("deep-nesting", "[" * 100_000 + "]" * 100_000, ["chain.json", "nested too deeply"]),
    ("huge-integer", '[{"type": "gain", "db": 1' + "0" * 5000 + "}]", ["chain.json", "5001 digits"]),
    ("null-type", '[{"type": null}]', ["entry [0]", '"type"', "must be a string, not null"]),
    ("huge-type-name", '[{"type": "' + "x" * 10**7 + '"}]', ["Unknown effect type: xxxx", "(10000000 characters)"]),
]


@pytest.mark.parametrize(("extra", "words"), [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_user_mistakes_give_one_line_and_no_output(tmp_path, capsys, extra, words):
    source, target = tmp_path / "in.wav", tmp_path / "out.wav"
    write_noise(source)
    if not isinstance(extra, list):
        extra = _chain_case(tmp_path, extra)
    status = main(["process", str(source), str(target), *extra])
    line = one_error_line(capsys.readouterr())
    assert status != 0 and line.startswith("kemra: error: ")
    for word in words:
        assert word in line
    assert "Unable to cast" not in line and "C++" not in line
    assert len(line) < 1000  # a culprit is named, not echoed whole
    assert not target.exists() and leftovers(tmp_path) == []


@pytest.mark.parametrize(("make_source", "target_name", "words"), [
    (lambda d: d / "absent.wav", "out.wav", ["absent.wav", "no such file"]),
    (lambda d: (d / "text.wav").write_text("not audio at all") and d / "text.wav", "out.wav", ["text.wav", "cannot read audio"]),
    (lambda d: (d / "clip.mp4").write_bytes(b"\0" * 64) and d / "clip.mp4", "out.wav", ["clip.mp4", "cannot read audio"]),
    (lambda d: d / "in.wav", "out.xyz", ["out.xyz", "unsupported output format",
                                         "use one of: wav, flac, aiff, aif, ogg, oga, opus, mp3, w64, rf64, caf, au, m4a"]),
    (lambda d: d / "in.wav", "", ["is a folder"]),
], ids=["missing", "not-audio", "unsupported-input", "unsupported-output", "output-is-folder"])
def test_file_mistakes_give_one_line_and_no_output(tmp_path, capsys, make_source, target_name, words):
    write_noise(tmp_path / "in.wav")
    source, target = make_source(tmp_path), tmp_path / target_name
    before = sorted(p.name for p in tmp_path.iterdir())
    status = main(["process", str(source), str(target), "-e", "gain"])
    line = one_error_line(capsys.readouterr())
    assert status == 1
    for word in words:
        assert word in line
    assert sorted(p.name for p in tmp_path.iterdir()) == before


@pytest.fixture
def folder(tmp_path):
    """Good files in several formats, one corrupt file, one file that is not audio."""
    source = tmp_path / "in"
    source.mkdir()
    expected = {
        "a_stereo.wav": write_noise(source / "a_stereo.wav", seed=1),
        "b_mono.flac": write_noise(source / "b_mono.flac", channels=1, sample_rate=44100, subtype="PCM_24", seed=2),
        "c_six.wav": write_noise(source / "c_six.wav", channels=6, sample_rate=96000, subtype="PCM_16", seed=3),
        "e_hi.flac": write_noise(source / "e_hi.flac", sample_rate=96000, subtype="PCM_16", seed=4),
    }
    good = (source / "a_stereo.wav").read_bytes()
    (source / "d_corrupt.wav").write_bytes(good[:12] + b"\x00garbage" * 40)
    (source / "notes.txt").write_text("not audio; skipped")
    return source, expected


def test_batch_processes_the_good_files_and_reports_the_corrupt_one(tmp_path, folder, chain_file, capsys):
    source, expected = folder
    target = tmp_path / "out"
    status = main(["process", str(source), str(target), "--chain", str(chain_file), "--jobs", "2"])
    err = capsys.readouterr().err
    assert status == 1
    errors = [line for line in err.splitlines() if line.startswith("kemra: error:")]
    assert len(errors) == 1 and "d_corrupt.wav" in errors[0]
    assert "4 of 5 files processed, 1 failed;" in err and "real-time factor" in err and "wall time" in err
    assert "skipped 1 file that is not audio by extension (notes.txt)" in err
    assert sorted(p.name for p in target.iterdir()) == sorted(expected)
    for name, data in expected.items():
        written, rate = soundfile.read(target / name, dtype="float32", always_2d=True)
        assert rate == soundfile.info(source / name).samplerate
        reference = _kemra_core.process_pipeline(data, rate, CHAIN)
        if name.endswith(".wav") and soundfile.info(source / name).subtype == "FLOAT":
            assert np.array_equal(written, reference)
        else:
            assert np.max(np.abs(written - reference)) <= 2.0 ** -15


def test_batch_of_good_files_succeeds_with_any_job_count(tmp_path, folder, capsys):
    source, expected = folder
    (source / "d_corrupt.wav").unlink()
    outputs = {}
    for jobs in ("1", "3"):
        target = tmp_path / f"out{jobs}"
        assert main(["process", str(source), str(target), "-e", "limiter", "-j", jobs]) == 0
        assert "4 of 4 files processed;" in capsys.readouterr().err
        # Samples and sample format, not bytes: float WAV headers carry a write timestamp.
        outputs[jobs] = {name: (soundfile.info(target / name).subtype, soundfile.read(target / name, dtype="float32")[0].tobytes())
                         for name in expected}
    assert outputs["1"] == outputs["3"]


def test_batch_refuses_writing_into_its_own_folder(tmp_path, folder, capsys):
    source, _ = folder
    assert main(["process", str(source), str(source), "-e", "gain"]) == 1
    assert "is IN itself" in one_error_line(capsys.readouterr())


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_progress_bar_draws_on_a_terminal_only():
    terminal, pipe = Terminal(), io.StringIO()
    for stream in (terminal, pipe):
        bar = ProgressBar(2, stream, delay=0)
        bar.advance(failed=False)
        bar.note("kemra: error: x.wav: broken")
        bar.advance(failed=True)
        bar.close()
    assert "2/2 files, 1 failed" in terminal.getvalue() and "\r" in terminal.getvalue()
    assert pipe.getvalue() == "kemra: error: x.wav: broken\n"


def test_a_long_single_file_shows_the_audio_done(tmp_path, monkeypatch):
    source = tmp_path / "in.wav"
    write_noise(source, frames=48000 * 20)
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    monkeypatch.setattr(ProgressBar, "DELAY", 0)  # draw from the start
    assert main(["process", str(source), str(tmp_path / "o.wav"), "-e", "chorus"]) == 0
    drawn = terminal.getvalue()
    assert "of 20.00 s (" in drawn and "20.00 s of 20.00 s (100%)" in drawn


def test_effects_lists_every_type_and_shows_keys(capsys):
    assert main(["effects"]) == 0
    listing = capsys.readouterr().out
    assert all(f"  {name} " in listing for name in EFFECTS)
    assert main(["effects", "noise_gate"]) == 0
    shown = capsys.readouterr().out
    rows = [line.split() for line in shown.splitlines() if line.startswith("  ")][1:]
    assert [(r[0], r[1]) for r in rows] == [("threshold_db", "-45"), ("attack_ms", "3"), ("release_ms", "60"),
                                            ("floor_db", "-80")]
    assert "at least 0.001" in shown
    assert main(["effects", "compresor"]) == 2
    assert "compresor" in one_error_line(capsys.readouterr())


@pytest.mark.parametrize("name", list(EFFECTS))
def test_every_type_runs_from_a_chain_file_and_the_command_line(name, tmp_path):
    """The file layer gives process_pipeline's bits for the type named in a chain file and by -e."""
    source = tmp_path / "in.wav"
    data = write_noise(source, frames=3000, amplitude=0.6)
    chain = tmp_path / "chain.json"
    chain.write_text(json.dumps([{"type": name}]))
    assert main(["process", str(source), str(tmp_path / "o.wav"), "-c", str(chain), "-e", name]) == 0
    out, _ = soundfile.read(tmp_path / "o.wav", dtype="float32", always_2d=True)
    assert np.array_equal(out, _kemra_core.process_pipeline(data, 48000, [{"type": name}] * 2), equal_nan=True)


@pytest.mark.parametrize("name", list(EFFECTS))
def test_effects_shows_every_type(name, capsys):
    assert main(["effects", name]) == 0
    shown = capsys.readouterr().out
    assert shown.startswith(f"{name}: {EFFECTS[name].description}\n")
    keys = [line.split()[0] for line in shown.splitlines() if line.startswith("  ")][1:]
    assert keys == list(EFFECTS[name].keys)
    if not EFFECTS[name].keys:
        assert "It reads no keys." in shown


def test_demo_measures_every_effect_in_one_pass_with_the_whole_chains_bits(tmp_path, capsys, monkeypatch):
    target = tmp_path / "demo.wav"
    assert main(["demo", "--workers", "2", str(tmp_path / "none.wav")]) == 1
    assert "none.wav: no such file" in one_error_line(capsys.readouterr())
    source = tmp_path / "in.wav"
    data = write_noise(source, frames=48000, amplitude=0.5)
    monkeypatch.setattr(kemra.cli.demo, "CHUNK_FRAMES", 5000)  # several chunks, a short last one
    assert main(["demo", str(source), str(target)]) == 0
    report = capsys.readouterr().out.splitlines()
    assert report[0].startswith(f"input: {source}: 48000 frames, 2 channels, 48000 Hz")
    rows = [line.split() for line in report[2:3 + len(DEMO_CHAIN)]]
    assert [row[0] for row in rows] == ["(input)"] + [s["type"] for s in DEMO_CHAIN]
    # Each row is the level of the chain's prefix up to that effect, as a separate whole call gives it.
    for n in (0, 9, len(DEMO_CHAIN)):
        prefix = _kemra_core.process_pipeline(data, 48000, DEMO_CHAIN[:n]) if n else data
        peak = 20 * np.log10(np.max(np.abs(prefix)))
        rms = 20 * np.log10(np.sqrt(np.mean(np.square(prefix, dtype=np.float64))))
        assert rows[n][1:] == [f"{peak:.2f}", f"{rms:.2f}"], DEMO_CHAIN[n - 1] if n else "input"
    assert "real-time factor" in report[-2] and report[-1] == f"wrote {target}"
    assert soundfile.info(target).subtype == "FLOAT"
    written = soundfile.read(target, dtype="float32", always_2d=True)[0]
    assert np.array_equal(written, _kemra_core.process_pipeline(data, 48000, DEMO_CHAIN, workers=2))


@pytest.mark.parametrize("command", [["-m", "kemra"], None], ids=["python-m", "console-script"])
def test_installed_entry_points(command, tmp_path):
    script = Path(sys.executable).with_name("kemra")
    argv = [sys.executable, *command] if command else [str(script)]
    done = subprocess.run([*argv, "effects", "phaser"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and "center_hz" in done.stdout
    done = subprocess.run([*argv, "process", str(tmp_path / "x.wav"), str(tmp_path / "y.wav"), "-e", "gain"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 1 and done.stderr.count("\n") == 1 and "x.wav" in done.stderr
    assert os.listdir(tmp_path) == []


# --- start-up and exit of the installed command ---------------------------------------------------

KEMRA_SCRIPT = str(Path(sys.executable).with_name("kemra"))
HEAVY_MODULES = ("numpy", "soundfile", "cffi", "_kemra_core", "_kemra_stream")
# Runs the installed console script as the shell would, and from an exit handler (which the
# command's quick exit must still run) reports which of the heavy modules were ever imported.
IMPORT_PROBE = """
import atexit, runpy, sys
def report():
    heavy = sorted(m for m in sys.modules if m.split(".")[0] in {heavy!r})
    print("heavy imports:", ",".join(heavy) or "-", file=sys.stderr, flush=True)
atexit.register(report)
script, sys.argv = sys.argv[1], sys.argv[1:]
runpy.run_path(script, run_name="__main__")
"""


def run_probed(args, cwd):
    done = subprocess.run([sys.executable, "-c", IMPORT_PROBE.format(heavy=HEAVY_MODULES), KEMRA_SCRIPT, *args],
                          capture_output=True, text=True, timeout=120, cwd=cwd)
    last = done.stderr.strip().splitlines()[-1:] or [""]
    assert last[0].startswith("heavy imports: "), f"status {done.returncode}, stderr:\n{done.stderr}"
    heavy = last[0].removeprefix("heavy imports: ")
    return done, [] if heavy == "-" else heavy.split(",")


@pytest.mark.parametrize(("args", "status", "shown"), [
    (["--help"], 0, "usage: kemra"),
    (["--version"], 0, "kemra "),
    ([], 2, "usage: kemra"),
    (["effects"], 0, "phaser"),
    (["effects", "phaser"], 0, "center_hz"),
    (["effects", "phasr"], 2, "did you mean phaser"),
    (["process", "--help"], 0, "--normalize-lufs"),
    (["analyze", "--help"], 0, "--report-json"),
    (["augment", "--help"], 0, "--copies"),
    (["augment", "in.wav", "out"], 2, "--recipe"),
    (["frobnicate"], 2, "invalid choice"),
    (["process"], 2, "required"),
    (["process", "in.wav", "out.wav", "-e", "gain", "--workers", "two"], 2, "not a whole number"),
    (["process", "in.wav", "out.wav", "--tail", "forever"], 2, "--tail"),
    (["process", "missing.wav", "out.wav", "-e", "gain"], 1, "no such file"),
], ids=lambda value: " ".join(value) if isinstance(value, list) else None)
def test_commands_that_process_nothing_load_no_numpy_libsndfile_or_core(tmp_path, args, status, shown):
    write_noise(tmp_path / "in.wav", frames=100)
    done, heavy = run_probed(args, tmp_path)
    assert done.returncode == status and shown in done.stdout + done.stderr, done.stderr
    assert heavy == [], f"kemra {' '.join(args)} imported {heavy}"
    assert sorted(os.listdir(tmp_path)) == ["in.wav"]


def test_the_import_probe_sees_what_processing_loads(tmp_path):
    write_noise(tmp_path / "in.wav", frames=100)
    done, heavy = run_probed(["process", "in.wav", "out.wav", "-e", "gain db=-6"], tmp_path)
    assert done.returncode == 0, done.stderr
    assert {"numpy", "soundfile", "_kemra_stream"} <= set(heavy)
    written = soundfile.read(tmp_path / "out.wav", dtype="float32", always_2d=True)[0]
    source = soundfile.read(tmp_path / "in.wav", dtype="float32", always_2d=True)[0]
    assert np.array_equal(written, _kemra_core.process_pipeline(source, 48000, [{"type": "gain", "db": -6}]))


def _plain_env():
    # Standard output block-buffered, as in a shell: what is printed is written by the final flush.
    return {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}


def test_output_is_flushed_before_the_quick_exit(tmp_path):
    listing = tmp_path / "listing.txt"
    with open(listing, "w") as out:
        done = subprocess.run([KEMRA_SCRIPT, "effects"], stdout=out, stderr=subprocess.PIPE, text=True,
                              timeout=60, env=_plain_env())
    assert done.returncode == 0 and done.stderr == ""
    lines = listing.read_text().splitlines()
    assert lines[-1] == "'kemra effects NAME' shows a type's keys."
    assert all(any(line.split() and line.split()[0] == name for line in lines) for name in EFFECTS)


def test_a_reader_gone_before_the_final_flush_is_not_an_error():
    read_end, write_end = os.pipe()
    os.close(read_end)  # `kemra effects | head -0`: nobody reads
    try:
        done = subprocess.run([KEMRA_SCRIPT, "effects"], stdout=write_end, stderr=subprocess.PIPE, text=True,
                              timeout=60, env=_plain_env())
    finally:
        os.close(write_end)
    assert done.returncode == 0 and done.stderr == "", done.stderr


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_standard_output_that_cannot_be_written_is_reported():
    with open("/dev/full", "w") as full:
        done = subprocess.run([KEMRA_SCRIPT, "effects"], stdout=full, stderr=subprocess.PIPE, text=True,
                              timeout=60, env=_plain_env())
    assert done.returncode == 1, done.stderr
    assert done.stderr.splitlines() == ["kemra: error: cannot write standard output: No space left on device"]


def test_quick_exit_waits_for_a_thread_that_is_not_a_daemon():
    code = ("import threading, time\nfrom kemra.cli.main import _exit\n"
            "threading.Thread(target=lambda: (time.sleep(0.3), print('finished', flush=True))).start()\n_exit(3)")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (3, "finished\n"), done.stderr


def test_a_profiled_run_ends_the_ordinary_way_so_the_profiler_can_report():
    done = subprocess.run([sys.executable, "-m", "cProfile", "-m", "kemra", "effects", "gain"], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "gain:" in done.stdout and "function calls" in done.stdout, done.stdout[-2000:]
