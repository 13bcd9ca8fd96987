# SPDX-License-Identifier: BSD-3-Clause
"""Loudness that lands: `kemra process --normalize-lufs -16 --true-peak-limit -1` against ffmpeg's
loudnorm (one pass, and two passes: measure, then linear=true) and SoX (`gain -n -1`, which
normalises the sample peak, not loudness), on speech (espeak-ng's synthetic voice, and a recorded
human voice: the spoken channel names of alsa-utils' test sounds) and rendered instrument samples
(plucked strings, a piano-like tone, drums), written as FLAC and MP3.

Every output is measured by ffmpeg's ebur128 filter (integrated loudness, true peak) and by
pyloudnorm (integrated loudness; its true peak is taken here as the peak of the signal 4x
oversampled by scipy's polyphase resampler). A goal is met when every file lands within 0.1 LU of
-16 LUFS with a true peak at or below -1 dBTP by both meters. A last table shows what
true_peak_limiter does to material whose peaks are already below its ceiling.

Needs espeak-ng, sox and ffmpeg on PATH, alsa-utils' sounds for the recorded voice (left out, with
a note, without them) and the `bench` extra (pyloudnorm, scipy).
Run: .venv/bin/python bench/bench_loudness.py
"""

from __future__ import annotations

import json
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pyloudnorm
import soundfile
from scipy.signal import resample_poly

import _kemra_core
from kemra.levels.meters import measure

TARGET_LUFS, CEILING_DBTP, LRA = -16.0, -1.0, 11.0
SR = 48000
KEMRA = str(Path(sys.executable).with_name("kemra"))
SENTENCES = [
    "Welcome back to the show. Today we talk about loudness, true peaks, and why every podcast sounds different.",
    "Peter Piper picked a peck of pickled peppers; the plosives pop against the microphone.",
    "A quick check of the levels: one, two, three. Stay with us after the break.",
]


def _run(args: list[str], **kwargs) -> subprocess.CompletedProcess[str]:
    result = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise RuntimeError(f"{args[0]} failed ({result.returncode}):\n{result.stderr[-2000:]}")
    return result


# --- material ------------------------------------------------------------------------------------

def speech(folder: Path) -> Path:
    """espeak-ng's sentences at 48 kHz stereo, pushed to a peak of -0.3 dBFS (loud, as a close
    microphone with a hot gain records): the peak cap binds at -16 LUFS."""
    parts = []
    for i, text in enumerate(SENTENCES):
        raw = folder / f"say{i}.wav"
        _run(["espeak-ng", "-s", "165", "-w", str(raw), text])
        data, rate = soundfile.read(raw, dtype="float64")
        parts.append(resample_poly(data, SR, rate) if rate != SR else data)
        parts.append(np.zeros(SR // 3))
    mono = np.concatenate(parts)
    mono *= 10 ** (-0.3 / 20) / np.abs(mono).max()
    return _write(folder / "speech.wav", np.stack([mono, mono], axis=1))


RECORDINGS = Path("/usr/share/sounds/alsa")  # Debian's alsa-utils: a voice naming each channel


def recorded_voice(folder: Path) -> Path | None:
    """The recorded channel names (a man's voice, 48 kHz, 16-bit) one after another with short
    pauses, stereo, brought to a peak of -0.3 dBFS as speech was; None without the recordings."""
    names = sorted(p for p in RECORDINGS.glob("*.wav") if p.stem != "Noise") if RECORDINGS.is_dir() else []
    if not names:
        return None
    parts = []
    for name in names:
        data, rate = soundfile.read(name, dtype="float64", always_2d=True)
        mono = data.mean(axis=1)
        parts.append(resample_poly(mono, SR, rate) if rate != SR else mono)
        parts.append(np.zeros(SR // 4))
    mono = np.concatenate(parts)
    mono *= 10 ** (-0.3 / 20) / np.abs(mono).max()
    return _write(folder / "voice.wav", np.stack([mono, mono], axis=1))


def _write(path: Path, data: np.ndarray) -> Path:
    soundfile.write(path, data.astype(np.float32), SR, subtype="PCM_24")
    return path


def _karplus_strong(freq: float, seconds: float, rng: np.random.Generator) -> np.ndarray:
    period = int(round(SR / freq))
    line = rng.uniform(-1, 1, period)
    out = np.empty(int(seconds * SR))
    for i in range(len(out)):
        out[i] = line[i % period]
        line[i % period] = 0.996 * 0.5 * (line[i % period] + line[(i + 1) % period])
    return out


def plucks(folder: Path, seconds: float = 16.0) -> Path:
    rng = np.random.default_rng(1)
    n = int(seconds * SR)
    left, right = np.zeros(n), np.zeros(n)
    notes = [82.4, 110.0, 146.8, 196.0, 246.9, 329.6]
    for k, start in enumerate(range(0, n - SR, SR // 4)):
        note = _karplus_strong(notes[k % len(notes)] * (2 if k % 7 == 3 else 1), 1.0, rng)
        pan = 0.5 + 0.4 * np.sin(k)
        left[start:start + len(note)] += note * (1 - pan)
        right[start:start + len(note)] += note * pan
    return _loud(folder / "plucks.wav", np.stack([left, right], axis=1))


def piano(folder: Path, seconds: float = 16.0) -> Path:
    """Struck strings: inharmonic partials, each decaying at its own rate, a hammer click."""
    rng = np.random.default_rng(2)
    n = int(seconds * SR)
    out = np.zeros(n)
    chords = [(261.6, 329.6, 392.0), (220.0, 261.6, 329.6), (174.6, 220.0, 261.6), (196.0, 246.9, 293.7)]
    for k, start in enumerate(range(0, n - 2 * SR, SR // 2)):
        t = np.arange(2 * SR) / SR
        for f in chords[(k // 4) % 4]:
            for h in range(1, 12):
                partial = f * h * np.sqrt(1 + 0.0004 * h * h)
                if partial > 0.45 * SR:
                    break
                out[start:start + len(t)] += (np.sin(2 * np.pi * partial * t + rng.uniform(0, 6))
                                              * np.exp(-t * (1.5 + 0.8 * h)) / h)
        out[start:start + 64] += rng.standard_normal(64) * np.exp(-np.arange(64) / 8) * 3
    return _loud(folder / "piano.wav", np.stack([out, np.roll(out, 11)], axis=1))


def drums(folder: Path, seconds: float = 16.0) -> Path:
    """Kick, snare and hats: sharp transients far above the body of the mix."""
    rng = np.random.default_rng(3)
    n = int(seconds * SR)
    out = np.zeros(n)
    beat = SR // 4
    t = np.arange(SR // 2) / SR
    kick = np.sin(2 * np.pi * (50 + 120 * np.exp(-t * 40)) * t) * np.exp(-t * 9)
    kick[:48] += np.linspace(1.5, 0, 48)
    snare = rng.standard_normal(len(t)) * np.exp(-t * 25) + 0.6 * np.sin(2 * np.pi * 190 * t) * np.exp(-t * 20)
    hat = rng.standard_normal(len(t)) * np.exp(-t * 120)
    hat = np.diff(hat, prepend=0.0)
    for k, start in enumerate(range(0, n - SR, beat)):
        sound = (kick if k % 4 in (0, 2) else snare) + 0.4 * hat
        out[start:start + len(t)] += sound
    return _loud(folder / "drums.wav", np.stack([out, out * 0.95], axis=1))


def _loud(path: Path, data: np.ndarray) -> Path:
    return _write(path, data * (10 ** (-0.1 / 20) / np.abs(data).max()))


# --- the tools -----------------------------------------------------------------------------------

def ours(source: Path, target: Path) -> None:
    _run([KEMRA, "process", str(source), str(target), "-e", "gain db=0", "--normalize-lufs", str(TARGET_LUFS),
          "--true-peak-limit", str(CEILING_DBTP)])


def _loudnorm(extra: str = "") -> str:
    return f"loudnorm=I={TARGET_LUFS:g}:TP={CEILING_DBTP:g}:LRA={LRA:g}{extra}"


def loudnorm_one_pass(source: Path, target: Path) -> None:
    _run(["ffmpeg", "-nostdin", "-y", "-v", "error", "-i", str(source), "-af", _loudnorm(), "-ar", str(SR),
          str(target)])


def loudnorm_two_passes(source: Path, target: Path) -> None:
    probe = _run(["ffmpeg", "-nostdin", "-v", "info", "-i", str(source), "-af", _loudnorm(":print_format=json"),
                  "-f", "null", "-"])
    stats = json.loads(probe.stderr[probe.stderr.rindex("{"):probe.stderr.rindex("}") + 1])
    measured = (f":measured_I={stats['input_i']}:measured_TP={stats['input_tp']}:measured_LRA={stats['input_lra']}"
                f":measured_thresh={stats['input_thresh']}:offset={stats['target_offset']}:linear=true")
    _run(["ffmpeg", "-nostdin", "-y", "-v", "error", "-i", str(source), "-af", _loudnorm(measured), "-ar", str(SR),
          str(target)])


def sox_gain_n(source: Path, target: Path) -> None:
    if target.suffix == ".mp3":  # SoX may lack an MP3 writer: it normalises, ffmpeg encodes
        middle = target.with_suffix(".sox.wav")
        _run(["sox", str(source), str(middle), "gain", "-n", str(CEILING_DBTP)])
        _run(["ffmpeg", "-nostdin", "-y", "-v", "error", "-i", str(middle), str(target)])
        middle.unlink()
    else:
        _run(["sox", str(source), str(target), "gain", "-n", str(CEILING_DBTP)])


TOOLS = [("kemra", ours), ("loudnorm 1 pass", loudnorm_one_pass), ("loudnorm 2 passes", loudnorm_two_passes),
         ("sox gain -n", sox_gain_n)]


# --- the meters ----------------------------------------------------------------------------------

def ebur128(path: Path) -> tuple[float, float]:
    """ffmpeg's integrated loudness and true peak of a file."""
    text = _run(["ffmpeg", "-nostdin", "-nostats", "-v", "info", "-i", str(path), "-af", "ebur128=peak=true",
                 "-f", "null", "-"]).stderr
    summary = text[text.rindex("Summary:"):]
    loudness = float(re.search(r"I:\s+(-?[\d.]+|-inf) LUFS", summary).group(1))
    peak = float(re.search(r"True peak:\s+Peak:\s+(-?[\d.]+|-inf) dBFS", summary).group(1))
    return loudness, peak


def pyloudnorm_levels(path: Path) -> tuple[float, float]:
    data, rate = soundfile.read(path, dtype="float64", always_2d=True)
    loudness = pyloudnorm.Meter(rate).integrated_loudness(data)
    oversampled = resample_poly(data, 4, 1, axis=0)
    return float(loudness), 20 * np.log10(max(np.abs(oversampled).max(), np.abs(data).max()))


def _timed(work, *args) -> tuple[float, float]:
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.perf_counter()
    work(*args)
    wall = time.perf_counter() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


# --- the limiter below its ceiling ---------------------------------------------------------------

def limiter_pass_through(sources: list[Path]) -> list[tuple[str, float, float, float, bool]]:
    """For each source brought to a true peak of -3 dBTP and of -1.1 dBTP (just below the
    ceiling) by both meters here (ours, and ffmpeg's, which reads content near the Nyquist
    frequency higher and prints tenths: it counts 0.05 dB high): the largest gain reduction
    true_peak_limiter applies at -1 dBTP, and whether its output is the input bit for bit."""
    rows = []
    for source in sources:
        data = soundfile.read(source, dtype="float32", always_2d=True)[0]
        as_float = source.with_suffix(".float.wav")
        soundfile.write(as_float, data, SR, subtype="FLOAT")
        peak = max(measure(data, SR).true_peak_dbtp, ebur128(as_float)[1] + 0.05)
        for wanted in (-3.0, -1.1):
            x = (data * np.float32(10 ** ((wanted - peak) / 20))).astype(np.float32)
            y = _kemra_core.process_pipeline(x, SR, [{"type": "true_peak_limiter", "ceiling_db": CEILING_DBTP}])
            moving = np.abs(x) > 1e-3
            reduction = float(20 * np.log10(np.max(np.abs(x[moving]) / np.maximum(np.abs(y[moving]), 1e-30))))
            rows.append((source.stem, wanted, max(0.0, reduction),
                         measure(y, SR).integrated_lufs - measure(x, SR).integrated_lufs, bool(np.array_equal(x, y))))
    return rows


def main() -> int:
    missing = [tool for tool in ("espeak-ng", "sox", "ffmpeg") if shutil.which(tool) is None]
    if missing:
        print(f"needs {', '.join(missing)} on PATH (apt-get install -y espeak-ng sox ffmpeg alsa-utils)",
              file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(prefix="bench_loudness_") as folder_name:
        folder = Path(folder_name)
        voice = recorded_voice(folder)
        if voice is None:
            print(f"(no recorded voice: {RECORDINGS} is missing; apt-get install -y alsa-utils)", file=sys.stderr)
        sources = [speech(folder), *([voice] if voice else []), plucks(folder), piano(folder), drums(folder)]
        print(f"target {TARGET_LUFS:g} LUFS, true peak at most {CEILING_DBTP:g} dBTP; sources (our meter):")
        for source in sources:
            levels = measure(soundfile.read(source, dtype="float32")[0], SR)
            print(f"  {source.stem:8} {levels.duration_s:5.1f} s  {levels.integrated_lufs:6.2f} LUFS  "
                  f"{levels.true_peak_dbtp:6.2f} dBTP")
        print()
        header = (f"{'tool':18} {'file':13} {'I ebur128':>9} {'TP ebur128':>10} {'I pyln':>7} {'TP x4':>6} "
                  f"{'wall s':>7} {'cpu s':>6}")
        print(header)
        print("-" * len(header))
        met: dict[str, bool] = {}
        for name, tool in TOOLS:
            ok = True
            for source in sources:
                for extension in ("flac", "mp3"):
                    target = folder / f"{source.stem}.{name.replace(' ', '_')}.{extension}"
                    wall, cpu = _timed(tool, source, target)
                    i_ff, tp_ff = ebur128(target)
                    i_py, tp_py = pyloudnorm_levels(target)
                    lands = (abs(i_ff - TARGET_LUFS) <= 0.1 and abs(i_py - TARGET_LUFS) <= 0.1
                             and tp_ff <= CEILING_DBTP and tp_py <= CEILING_DBTP)
                    ok &= lands
                    print(f"{name:18} {target.stem.split('.')[0] + '.' + extension:13} {i_ff:9.2f} {tp_ff:10.2f} "
                          f"{i_py:7.2f} {tp_py:6.2f} {wall:7.2f} {cpu:6.2f}{'' if lands else '  miss'}")
            met[name] = ok
        print()
        for name, ok in met.items():
            verdict = "met" if ok else "MISSED"
            print(f"goal |I - ({TARGET_LUFS:g})| <= 0.1 LU and TP <= {CEILING_DBTP:g} dBTP on every file, {name}: "
                  f"{verdict}")
        print("(sox gain -n normalises the sample peak to -1 dBFS, not loudness: it is not meant to meet it)")
        print()
        print(f"true_peak_limiter at {CEILING_DBTP:g} dBTP on material whose true peak is already below it:")
        print(f"  {'file':8} {'TP in':>7} {'max reduction dB':>17} {'loudness change LU':>19} {'bit-exact':>9}")
        worst = 0.0
        for stem, tp, reduction, change, exact in limiter_pass_through(sources):
            worst = max(worst, reduction)
            print(f"  {stem:8} {tp:7.2f} {reduction:17.3f} {change:19.3f} {str(exact):>9}")
        print(f"goal: the limiter adds at most 0.1 dB of gain reduction below the ceiling: "
              f"{'met' if worst <= 0.1 else 'MISSED'} (largest {worst:.3f} dB)")
        print(f"our goals: {'met' if met['kemra'] and worst <= 0.1 else 'MISSED'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
