# SPDX-License-Identifier: BSD-3-Clause
"""Draws docs/img/levels.png: the meter readings of the demo input and of the demo chain's output
against time, measured by `kemra.levels.meters.Meter` (the meter of `kemra analyze`).

The input is `kemra.cli.demo.synthesise_music()`; the output is that music through the demo chain,
streamed through `kemra.Chain` in the chunks a file would be read in, and metered chunk by chunk.
The figures in docs/levels.md come from the same run: this script prints them. Usage
(matplotlib comes with the `docs` extra):

    python docs/make_levels.py
"""

from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np

from kemra import Chain
from kemra.levels.analysis import TABLE_HEADER, format_row
from kemra.audio.io import CHUNK_FRAMES
from kemra.cli.demo import DEMO_CHAIN, synthesise_music
from kemra.levels.meters import Levels, Meter, Timeline

IMAGE = Path(__file__).resolve().parent / "img" / "levels.png"


def measure() -> dict[str, tuple[Levels, Timeline]]:
    music, sample_rate = synthesise_music()  # the demo's own length
    channels = music.shape[1]
    chain = Chain(DEMO_CHAIN, sample_rate, channels)
    meters = {"input": Meter(sample_rate, channels), "output": Meter(sample_rate, channels)}
    for start in range(0, len(music), CHUNK_FRAMES):
        chunk = music[start:start + CHUNK_FRAMES]
        meters["input"].add(chunk)
        meters["output"].add(chain.process(chunk))
    meters["output"].add(chain.flush())
    return {name: (meter.levels(), meter.timeline()) for name, meter in meters.items()}


def _per_half_second(timeline: Timeline) -> tuple[np.ndarray, ...]:
    whole = len(timeline.times_s) // 5 * 5

    def groups(values: np.ndarray) -> np.ndarray:
        return values[:whole].reshape(-1, 5)

    def held(values: np.ndarray) -> np.ndarray:
        return np.append(values, values[-1])  # the last half second drawn to its end

    ends = np.arange(whole // 5 + 1) * 0.5
    rms = 10 * np.log10(np.mean(10 ** (groups(timeline.rms_dbfs) / 10), axis=1))
    return (ends, held(groups(timeline.true_peak_dbtp).max(axis=1)), held(groups(timeline.sample_peak_dbfs).max(axis=1)),
            held(rms))


def draw(readings: dict[str, tuple[Levels, Timeline]], plt: Any) -> None:
    colours = {"input": "tab:blue", "output": "tab:red"}
    fig, (loudness, peaks) = plt.subplots(2, 1, figsize=(10, 7), sharex=True)
    for name, (levels, timeline) in readings.items():
        colour = colours[name]
        t = timeline.times_s
        loudness.plot(t, timeline.momentary_lufs, color=colour, alpha=0.35, linewidth=0.8,
                      label=f"{name}: momentary (400 ms)")
        loudness.plot(t, timeline.short_term_lufs, color=colour, linewidth=2.0, label=f"{name}: short-term (3 s)")
        if levels.integrated_lufs is not None:
            loudness.axhline(levels.integrated_lufs, color=colour, linestyle="--", linewidth=1.0,
                             label=f"{name}: integrated {levels.integrated_lufs:.1f} LUFS, "
                                   f"range {levels.loudness_range_lu or 0.0:.1f} LU")
        # Peaks and RMS per half second (from the 100 ms readings), so the two signals stay legible.
        t_half, true_peak, sample_peak, rms = _per_half_second(timeline)
        peaks.step(t_half, true_peak, where="post", color=colour, linewidth=1.2,
                   label=f"{name}: true peak (max {levels.true_peak_dbtp:.2f} dBTP)")
        peaks.step(t_half, sample_peak, where="post", color=colour, linewidth=0.9, linestyle=":",
                   label=f"{name}: sample peak (max {levels.sample_peak_dbfs:.2f} dBFS)")
        peaks.step(t_half, rms, where="post", color=colour, alpha=0.5, linewidth=1.0,
                   label=f"{name}: RMS (whole file {levels.rms_dbfs:.1f} dBFS)")
    loudness.set(ylabel="loudness (LUFS)", title="Demo input and demo chain output: loudness against time")
    loudness.set(ylim=(-30, -15))
    loudness.legend(fontsize=8, loc="lower right", ncol=2)
    loudness.grid(True, alpha=0.3)
    seconds = max(timeline.times_s[-1] for _, timeline in readings.values())
    peaks.set(xlabel="time (s)", ylabel="level per 0.5 s (dBFS, dBTP)", xlim=(0, seconds + 0.5), ylim=(-40, 2))
    peaks.legend(fontsize=8, loc="lower right", ncol=2)
    peaks.grid(True, alpha=0.3)
    fig.tight_layout()
    IMAGE.parent.mkdir(exist_ok=True)
    fig.savefig(IMAGE, dpi=90)


def main() -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    readings = measure()
    draw(readings, plt)
    print(TABLE_HEADER)
    for name, (levels, _) in readings.items():
        print(format_row(levels, name))
    print(f"wrote {IMAGE}")


if __name__ == "__main__":
    main()
