# SPDX-License-Identifier: BSD-3-Clause
"""Regenerates docs/effects.md from the reference table and its plots from the real core.

Every curve is measured by running `_kemra_core.process_pipeline` on a test signal (an impulse,
steady levels, tone bursts, noise), never drawn from formulas, so the pictures show what the
core does. Usage (matplotlib comes with the `docs` extra):

    python docs/make_docs.py            # effects.md and docs/img/*.png
    python docs/make_docs.py --no-plots # effects.md only
"""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Any

import numpy as np

import _kemra_core
from kemra.reference import EFFECTS, FAMILIES

DOCS = Path(__file__).resolve().parent
IMAGES = DOCS / "img"
SR = 48000

# Pictures per family, in the order they appear: (file, caption).
PICTURES: dict[str, list[tuple[str, str]]] = {
    "filters": [
        ("filters.png", "Magnitude responses of the seven filter types at their default frequencies "
                        "(peak and shelves with gain_db = +6 and -6)"),
        ("filter_stages.png", "A 1 kHz lowpass with 1, 2, 4 and 8 stages: each stage multiplies the attenuation in dB"),
        ("dynamic_eq.png", "dynamic_eq with its defaults: the band's gain at 2800 Hz against the level of a steady tone"),
    ],
    "stereo": [("stereo.png", "pan gains of channels 0 and 1 across position; stereo_width on a side-only signal")],
    "dynamics": [
        ("dynamics_static.png", "Static curves: output level against a steady input level, defaults"),
        ("dynamics_step.png", "Step responses: tone bursts through each effect with its defaults "
                              "(grey: input, colour: output)"),
    ],
    "time": [("delays.png", "Impulse responses with the defaults; the impulse enters channel 0 only")],
    "modulation": [
        ("modulation.png", "tremolo gain, auto_pan gains of channels 0 and 1, and the delay sweep of chorus, "
                           "flanger and vibrato, with their defaults"),
        ("phaser.png", "White noise through the phaser (defaults): the notches sweep with the oscillator"),
    ],
}


# What non-finite parameter values do, per type (the clamps in the tables cover finite values).
NONFINITE: dict[str, str] = {
    "gain": "+inf dB gives an infinite factor, NaN a NaN factor: the output follows IEEE arithmetic.",
    "clip": "NaN counts as 0.0001; inf leaves every finite sample unchanged.",
    "distortion": "NaN and -inf count as 0.01; +inf counts as the largest finite float: sign(x), with 0 staying 0.",
    "dynamic_eq": "Threshold +inf or NaN: never acts; -inf: always acts in full. A non-finite `cut_db` leaves "
                  "idle blocks untouched and makes acting blocks non-finite. NaN times count as 0.001 ms; +inf "
                  "freezes the envelope at 0.",
    "pan": "NaN counts as 1.",
    "stereo_width": "NaN counts as 0; +inf gives +-inf where the channels differ and NaN where they are equal.",
    "compressor": "NaN threshold: gain 1; -inf threshold: silence (makeup only at ratio 1); NaN makeup: NaN output.",
    "upward_compression": "NaN `max_gain_db`: uncapped; NaN threshold: gain 1.",
    "limiter": "NaN or +inf ceiling: passes everything; -inf: silence.",
    "expander": "NaN threshold: makeup only.",
    "noise_gate": "NaN threshold: always closed; -inf: always open; NaN floor: NaN output.",
    "deesser": "NaN amount counts as 0; NaN frequency becomes the ceiling.",
    "transient_shaper": "NaN `attack`/`sustain` count as 0.",
    "delay": "NaN or -inf `delay_ms` give a one-sample line; +inf raises MemoryError.",
    "ping_pong_delay": "NaN or -inf `delay_ms` give one sample; +inf raises MemoryError.",
    "phaser": "NaN `center_hz` counts as 80; +inf holds the sweep at 0.45 x sample rate.",
    "rotary_speaker": "NaN `crossover_hz` gives the upper bound.",
}
for _name in ("lowpass", "highpass", "bandpass", "notch", "peak_eq", "low_shelf", "high_shelf"):
    NONFINITE[_name] = ("`frequency_hz`: NaN and +inf become the ceiling, -inf becomes 5. `q`, `slope`: NaN "
                        "becomes 0.001. Non-finite gains make the output non-finite.")
for _name in ("chorus", "flanger", "vibrato"):
    NONFINITE[_name] = ("NaN or -inf `delay_ms` give one sample; NaN `depth_ms` counts as 0; an infinite delay or "
                        "depth raises MemoryError.")

# Notes that hold for a whole family, printed under its heading.
FAMILY_NOTES: dict[str, list[str]] = {
    "level": ["NaN samples pass through gain, clip and distortion as NaN."],
    "filters": [
        "The seven filter types are second-order (biquad) sections with cookbook coefficients, computed once per "
        "call, with their own state per channel. Every filter type reads all five keys, in this order, so a "
        "non-numeric value under a key the type ignores still fails. The bandpass has 0 dB gain at its centre "
        "frequency; `stages` multiplies every response in dB. `gain_db` 0 is bit-for-bit transparent. A slope "
        "above 1 with a large boost or cut makes a shelf's coefficients (and output) NaN.",
        "The dynamic EQ follows the level of a bandpass-filtered copy of each channel and, once per block, turns a "
        "peaking cut at the same frequency deeper the further that level is above the threshold. It is the one "
        "effect whose output depends on `block_size` (not on `workers`).",
    ],
    "stereo": ["Both act on channels 0 (left) and 1 (right) only, in one step over whole frames; a mono buffer "
               "and channels 2 and up pass unchanged."],
    "dynamics": [
        "All seven run each channel on its own (no linking). Times are in milliseconds; a time at or below "
        "0.001 ms (or NaN) counts as 0.001 ms, a practically instantaneous response. Ratios below 1 (or NaN) "
        "count as 1; an infinite ratio behaves as the largest finite one.",
        "NaN samples: the compressor, expander and de-esser keep gain 1 (makeup only) for the rest of that "
        "channel once a NaN has entered the envelope; the limiter passes the NaN sample and recovers; the gate "
        "closes to its floor; the transient shaper turns the rest of that channel NaN.",
    ],
    "time": [
        "Delay lines are sized once when the chain is built; every read position is reduced modulo the line "
        "length, so no setting reads outside a line. A delay whose line would not fit in the machine's "
        "available memory (including +inf) raises `MemoryError` while the chain is built. NaN `mix` and "
        "`feedback` count as 0; `mix` is clamped to 0..1 and `feedback` to -1..1. The delay's channels run on "
        "the worker threads; the ping-pong delay, whose channels are coupled, runs in one step over whole "
        "frames (with several workers, on whichever thread the chain's pipeline gives it).",
    ],
    "modulation": [
        "Oscillator rates below 0.01 Hz run at 0.01 Hz; so do NaN and +inf rates. NaN `mix`, `depth` and "
        "`feedback` values count as 0 (the parameter is off). The chorus, flanger and vibrato size their lines "
        "as the delays do. The tremolo's, chorus's, flanger's and vibrato's channels run on the worker threads "
        "(each range of channels keeps its own copy of the shared oscillator and write position); so do the "
        "phaser's when a range carries enough stages (channels x stages at least 24 x workers), and otherwise "
        "its channels stay together, as the auto-pan's and rotary speaker's always do, in one step over whole "
        "frames.",
        "Oscillators keep their angle from the frame count in single precision, so beyond 2^24 frames (about "
        "5.8 minutes at 48 kHz) the sweep advances in steps of 2, then 4, ... frames: inaudible for ordinary "
        "rates and depths, and part of the exact arithmetic the results are pinned to.",
    ],
}


def _cell(text: str) -> str:
    return text.replace("|", "\\|")


def markdown() -> str:
    """The text of effects.md; only the reference table decides it."""
    lines = [
        "# Effects",
        "",
        "<!-- Generated by docs/make_docs.py from kemra/reference.py; edit those, not this file. -->",
        "",
        "A chain is a list of effect dicts: `{\"type\": NAME, KEY: VALUE, ...}`. Absent keys take their "
        "defaults, keys a type does not read are ignored (`kemra process` warns about them), and "
        "out-of-range values are moved to the nearest valid one, never refused. Every value is read as "
        "a 32-bit float, except `stages`, an integer. The same tables are printed by `kemra effects NAME`.",
        "",
        "Every picture below is measured from the core itself by `docs/make_docs.py`.",
        "",
    ]
    for family, title in FAMILIES.items():
        lines += [f"## {title}", ""]
        for note in FAMILY_NOTES.get(family, []):
            lines += [note, ""]
        for info in (e for e in EFFECTS.values() if e.family == family):
            lines += [f"### `{info.name}`", "", info.description[0].upper() + info.description[1:] + "."]
            if info.stereo_only:
                lines.append("Acts on channels 0 and 1; a mono buffer, and any further channel, pass unchanged.")
            lines += ["", "| key | default | unit | range | meaning |", "|---|---|---|---|---|"]
            for p in info.params:
                meaning = p.description + ("" if p.used else " (not used by this type)")
                lines.append(f"| `{p.key}` | {p.default_text()} | {p.unit or '-'} | {_cell(p.range_text())} | "
                             f"{_cell(meaning)} |")
            lines.append("")
            if info.name in NONFINITE:
                lines += [f"Non-finite values: {NONFINITE[info.name]}", ""]
        for image, caption in PICTURES.get(family, []):
            lines += [f"![{caption}](img/{image})", "", f"*{caption}.*", ""]
    return "\n".join(lines).rstrip() + "\n"


def run(x: np.ndarray, specs: list[dict[str, Any]] | dict[str, Any], sample_rate: int = SR) -> np.ndarray:
    return _kemra_core.process_pipeline(x, sample_rate, specs if isinstance(specs, list) else [specs])


def db(x: np.ndarray) -> np.ndarray:
    return 20 * np.log10(np.maximum(np.abs(x), 1e-12))


def response(spec: dict[str, Any], n: int = 1 << 15) -> tuple[np.ndarray, np.ndarray]:
    impulse = np.zeros((n, 1), np.float32)
    impulse[0] = 1.0
    h = run(impulse, spec)[:, 0].astype(np.float64)
    spectrum = np.fft.rfft(h)
    return np.fft.rfftfreq(n, 1 / SR), db(spectrum)


def plot_filters(plt: Any) -> None:
    fig, ax = plt.subplots(figsize=(9, 4.5))
    for name in ("lowpass", "highpass", "bandpass", "notch"):
        f, m = response({"type": name})
        ax.semilogx(f[1:], m[1:], label=name)
    for name in ("peak_eq", "low_shelf", "high_shelf"):
        for gain, style in ((6.0, "-"), (-6.0, "--")):
            f, m = response({"type": name, "gain_db": gain})
            ax.semilogx(f[1:], m[1:], style, label=f"{name} {gain:+g} dB")
    _frequency_axes(ax, (-40, 12))
    ax.legend(ncol=2, fontsize=8)
    _save(fig, "filters.png")

    fig, ax = plt.subplots(figsize=(9, 4))
    for stages in (1, 2, 4, 8):
        f, m = response({"type": "lowpass", "frequency_hz": 1000, "stages": stages})
        ax.semilogx(f[1:], m[1:], label=f"stages = {stages}")
    _frequency_axes(ax, (-120, 6))
    ax.legend()
    _save(fig, "filter_stages.png")

    # dynamic_eq: steady tones at the band centre, one level per channel, measured after settling.
    levels = np.linspace(-60, 0, 61)
    t = np.arange(SR) / SR
    tone = np.sin(2 * np.pi * 2800 * t)[:, None] * 10 ** (levels / 20)[None, :]
    out = run(tone.astype(np.float32), {"type": "dynamic_eq"})
    tail = slice(SR // 2, None)
    gain = db(np.max(np.abs(out[tail]), axis=0)) - db(np.max(np.abs(tone[tail]), axis=0))
    fig, ax = plt.subplots(figsize=(9, 3.5))
    ax.plot(levels, gain)
    ax.set(xlabel="tone level (dBFS)", ylabel="gain at 2800 Hz (dB)", ylim=(-7, 1))
    ax.grid(True, alpha=0.3)
    _save(fig, "dynamic_eq.png")


def plot_stereo(plt: Any) -> None:
    positions = np.linspace(-1.2, 1.2, 121)
    ones = np.ones((1, 2), np.float32)
    gains = np.array([run(ones, {"type": "pan", "position": float(p)})[0] for p in positions])
    widths = np.linspace(0, 3, 61)
    side = np.array([[0.5, -0.5]], np.float32)
    wide = np.array([run(side, {"type": "stereo_width", "width": float(w)})[0, 0] for w in widths])
    fig, (a, b) = plt.subplots(1, 2, figsize=(10, 3.5))
    a.plot(positions, gains[:, 0], label="channel 0 (left)")
    a.plot(positions, gains[:, 1], label="channel 1 (right)")
    a.set(xlabel="pan position (clamped to -1..1)", ylabel="gain")
    a.legend()
    b.plot(widths, wide)
    b.set(xlabel="width", ylabel="left output for side input 0.5")
    for ax in (a, b):
        ax.grid(True, alpha=0.3)
    _save(fig, "stereo.png")


STATIC = ["compressor", "upward_compression", "limiter", "expander", "noise_gate", "deesser"]


def plot_dynamics(plt: Any) -> None:
    # Steady input, one level per channel (the effects treat channels independently). A constant
    # level is what a peak detector settles on; the de-esser only hears highs, so it gets a 10 kHz tone.
    levels = np.linspace(-90, 6, 97)
    t = np.arange(SR) / SR
    amplitudes = 10 ** (levels / 20)
    fig, ax = plt.subplots(figsize=(7, 6))
    for name in STATIC:
        carrier = np.sin(2 * np.pi * 10000 * t) if name == "deesser" else np.ones_like(t)
        x = (carrier[:, None] * amplitudes[None, :]).astype(np.float32)
        y = run(x, {"type": name})
        tail = slice(SR // 2, None)
        ax.plot(levels, db(np.max(np.abs(y[tail]), axis=0)), label=name + (" (10 kHz tone)" if name == "deesser" else ""))
    ax.plot(levels, levels, color="grey", lw=0.8, ls=":", label="unity")
    ax.set(xlabel="input level (dBFS)", ylabel="output level (dBFS)", xlim=(-90, 6), ylim=(-120, 6))
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=8)
    _save(fig, "dynamics_static.png")

    n = int(0.6 * SR)
    t = np.arange(n) / SR
    loud = (t >= 0.1) & (t < 0.35)
    cases = {
        "compressor": (1000, 0.05, 0.8), "upward_compression": (1000, 0.003, 0.05), "limiter": (1000, 0.3, 1.0),
        "expander": (1000, 0.005, 0.3), "noise_gate": (1000, 0.002, 0.3), "deesser": (10000, 0.02, 0.5),
    }
    fig, axes = plt.subplots(4, 2, figsize=(11, 10), sharex=True)
    for ax, (name, (freq, low, high)) in zip(axes.flat, cases.items()):
        x = (np.where(loud, high, low) * np.sin(2 * np.pi * freq * t)).astype(np.float32)[:, None]
        _burst(ax, t, x[:, 0], run(x, {"type": name})[:, 0], f"{name}: {freq} Hz, {db(low):.0f} -> {db(high):.0f} dBFS")
    # The transient shaper acts on onsets: decaying hits, every 150 ms.
    hits = np.exp(-((t % 0.15) * 30)) * np.sin(2 * np.pi * 220 * t)
    x = (0.5 * hits).astype(np.float32)[:, None]
    _burst(axes.flat[6], t, x[:, 0], run(x, {"type": "transient_shaper"})[:, 0], "transient_shaper: decaying hits")
    _burst(axes.flat[7], t, x[:, 0], run(x, {"type": "transient_shaper", "attack": -1, "sustain": 1})[:, 0],
           "transient_shaper attack=-1 sustain=1")
    for ax in axes[-1]:
        ax.set_xlabel("time (s)")
    _save(fig, "dynamics_step.png")


def _burst(ax: Any, t: np.ndarray, x: np.ndarray, y: np.ndarray, title: str) -> None:
    ax.plot(t, x, color="0.75", lw=0.5)
    ax.plot(t, y, lw=0.5)
    ax.set_title(title, fontsize=9)
    ax.grid(True, alpha=0.3)


def plot_delays(plt: Any) -> None:
    n = SR
    impulse = np.zeros((n, 2), np.float32)
    impulse[0, 0] = 1.0
    t = np.arange(n) / SR
    fig, axes = plt.subplots(2, 1, figsize=(9, 5.5), sharex=True)
    for ax, name in zip(axes, ("delay", "ping_pong_delay")):
        y = run(impulse, {"type": name})
        for channel, offset in ((0, 0.0), (1, -0.003)):
            nonzero = np.nonzero(y[:, channel])[0]
            ax.vlines(t[nonzero] + offset, 0, y[nonzero, channel], color=f"C{channel}",
                      label=f"channel {channel}")
        ax.set(title=name, ylabel="amplitude", ylim=(0, 1.05))
        ax.legend()
        ax.grid(True, alpha=0.3)
    axes[-1].set_xlabel("time (s)")
    _save(fig, "delays.png")


def plot_modulation(plt: Any) -> None:
    seconds = 6
    n = seconds * SR
    t = np.arange(n) / SR
    ones = np.ones((n, 2), np.float32)
    fig, axes = plt.subplots(3, 1, figsize=(9, 8))
    short = t < 1.0
    axes[0].plot(t[short], run(ones[short], {"type": "tremolo"})[:, 0])
    axes[0].set(title="tremolo: gain on a constant input (rate 5 Hz, depth 0.5)", xlabel="time (s)", ylabel="gain")
    pan = run(ones, {"type": "auto_pan"})
    axes[1].plot(t, pan[:, 0], label="channel 0")
    axes[1].plot(t, pan[:, 1], label="channel 1")
    axes[1].set(title="auto_pan: gains on a constant input (rate 0.35 Hz, depth 1)", xlabel="time (s)", ylabel="gain")
    axes[1].legend()
    # The delay a modulated line applies, measured with impulses 30 ms apart (longer than any of
    # these delays, and feedback 0, so echoes never overlap): each echo's centroid is the delay
    # that impulse met. Six runs with shifted impulses give a point every 5 ms.
    spacing, step = int(0.03 * SR), int(0.005 * SR)
    sweep_frames = 4 * SR
    for name in ("chorus", "flanger", "vibrato"):
        points = []
        for offset in range(0, spacing, step):
            starts = np.arange(offset, sweep_frames - spacing, spacing)
            x = np.zeros((sweep_frames, 1), np.float32)
            x[starts, 0] = 1.0
            y = run(x, {"type": name, "mix": 1.0, "feedback": 0.0})[:, 0].astype(np.float64)
            lags = np.arange(spacing)
            for m in starts:
                echo = y[m:m + spacing]
                points.append((m / SR, float(lags @ echo / echo.sum()) / SR * 1000))
        points.sort()
        axes[2].plot(*zip(*points), label=name)
    axes[2].set(title="modulated delays: delay met by an impulse entering channel 0 (mix 1, feedback 0)",
                xlabel="time (s)",
                ylabel="delay (ms)")
    axes[2].legend()
    for ax in axes:
        ax.grid(True, alpha=0.3)
    _save(fig, "modulation.png")

    noise = np.random.default_rng(5).uniform(-0.5, 0.5, (n, 1)).astype(np.float32)
    y = run(noise, {"type": "phaser"})[:, 0]
    fig, ax = plt.subplots(figsize=(9, 4))
    ax.specgram(y, NFFT=2048, Fs=SR, noverlap=1536, cmap="magma", vmin=-90)
    ax.set(yscale="log", ylim=(50, 12000), xlabel="time (s)", ylabel="frequency (Hz)",
           title="phaser on white noise (defaults)")
    _save(fig, "phaser.png")


def _frequency_axes(ax: Any, ylim: tuple[float, float]) -> None:
    ax.set(xlim=(20, SR / 2), ylim=ylim, xlabel="frequency (Hz)", ylabel="magnitude (dB)")
    ax.grid(True, which="both", alpha=0.3)


def _save(fig: Any, name: str) -> None:
    fig.tight_layout()
    fig.savefig(IMAGES / name, dpi=90)
    fig.clf()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--no-plots", action="store_true", help="write effects.md only")
    args = parser.parse_args()
    (DOCS / "effects.md").write_text(markdown())
    if args.no_plots:
        return
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    plt.rcParams["svg.hashsalt"] = "kemra"
    IMAGES.mkdir(exist_ok=True)
    for plot in (plot_filters, plot_stereo, plot_dynamics, plot_delays, plot_modulation):
        plot(plt)
        plt.close("all")
    print(f"wrote {DOCS / 'effects.md'} and {len(list(IMAGES.glob('*.png')))} pictures in {IMAGES}")


if __name__ == "__main__":
    main()
