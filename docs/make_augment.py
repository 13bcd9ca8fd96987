# SPDX-License-Identifier: BSD-3-Clause
"""Draws docs/img/augment.png: the spectrogram of a synthetic spoken-like clip and of five copies
augmented by the recipe of docs/augment.md (printed by this script), each titled with what its
record says was applied. Usage (matplotlib comes with the `docs` extra):

    python docs/make_augment.py
"""

from __future__ import annotations

import tempfile
from pathlib import Path

import numpy as np
import soundfile

from kemra.augment import from_json

IMAGE = Path(__file__).resolve().parent / "img" / "augment.png"
RATE = 16000

RECIPE = """{
  "seed": 1234,
  "compose": [
    {"type": "highpass", "p": 0.5, "frequency_hz": {"log_uniform": [40, 400]}},
    {"type": "lowpass", "p": 0.5, "frequency_hz": {"log_uniform": [2000, 7000]}, "stages": {"uniform": [1, 2]}},
    {
      "one_of": [
        {"type": "gain", "db": {"uniform": [-12, 6]}},
        {"type": "polarity"}
      ]
    },
    {
      "some_of": [
        {"type": "time_mask", "length_ms": {"uniform": [50, 250]}, "fade_ms": 5},
        {"type": "resample", "rate_hz": {"choice": [8000, 11025]}},
        {"type": "background_noise", "folder": "noises", "snr_db": {"uniform": [0, 20]}}
      ],
      "k": [1, 2]
    },
    {"type": "pitch_shift", "p": 0.5, "semitones": {"uniform": [-3, 3]}},
    {"type": "time_stretch", "p": 0.5, "rate": {"uniform": [0.8, 1.25]}}
  ]
}"""


def clip() -> np.ndarray:
    """Two seconds of a gliding, syllable-like harmonic tone over a little noise."""
    t = np.arange(2 * RATE) / RATE
    f0 = 140 + 40 * np.sin(2 * np.pi * 0.7 * t)
    phase = 2 * np.pi * np.cumsum(f0) / RATE
    voice = sum(np.sin(k * phase) / k for k in range(1, 25))
    syllables = np.clip(np.sin(2 * np.pi * 2.2 * t), 0, None) ** 0.5
    noise = np.random.default_rng(3).standard_normal(len(t)) * 0.01
    return (0.2 * voice * syllables + noise).astype(np.float32)


def label(record: dict) -> str:
    words = []
    for step in record["steps"]:
        kind = step["type"]
        if kind in ("highpass", "lowpass"):
            words.append(f"{kind} {step['frequency_hz']:.0f} Hz")
        elif kind == "gain":
            words.append(f"gain {step['db']:+.1f} dB")
        elif kind == "pitch_shift":
            words.append(f"pitch {step['semitones']:+.1f} st")
        elif kind == "time_stretch":
            words.append(f"stretch x{step['rate']:.2f}")
        elif kind == "background_noise":
            words.append(f"noise {step['snr_db']:.0f} dB SNR")
        elif kind == "resample":
            words.append(f"via {step['rate_hz']} Hz")
        else:
            words.append(kind.replace("_", " "))
    return ", ".join(words) or "nothing drawn"


def main() -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    with tempfile.TemporaryDirectory() as folder:
        noises = Path(folder) / "noises"
        noises.mkdir()
        rng = np.random.default_rng(5)
        babble = np.convolve(rng.standard_normal(6 * RATE), np.hanning(9) / 4, "same")
        soundfile.write(noises / "babble.wav", (0.1 * babble).astype(np.float32), RATE)
        soundfile.write(noises / "hum.wav", (0.1 * np.sin(2 * np.pi * 50 * np.arange(6 * RATE) / RATE)
                                             * (1 + 0.3 * rng.standard_normal(6 * RATE))).astype(np.float32), RATE)
        recipe = from_json(RECIPE.replace('"noises"', f'"{noises}"'))
        source = clip()
        panels = [(source, "input")]
        for seed in range(5):
            out, record = recipe(source, RATE, seed=seed, return_parameters=True)
            panels.append((out, f"seed {seed}: {label(record)}"))
    print(RECIPE)
    figure, axes = plt.subplots(len(panels), 1, figsize=(9, 2.0 * len(panels)), sharex=True)
    for axis, (signal, title) in zip(axes, panels):
        axis.specgram(signal, NFFT=512, Fs=RATE, noverlap=384, cmap="magma", vmin=-130, vmax=-20)
        axis.set_title(title, fontsize=9, loc="left")
        axis.set_ylabel("Hz")
        axis.set_ylim(0, RATE / 2)
    axes[-1].set_xlabel("seconds")
    axes[-1].set_xlim(0, 2.5)
    figure.tight_layout()
    IMAGE.parent.mkdir(exist_ok=True)
    figure.savefig(IMAGE, dpi=80)
    print(f"wrote {IMAGE}")


if __name__ == "__main__":
    main()
