# SPDX-License-Identifier: BSD-3-Clause
import numpy as np
import pytest

import _kemra_core
from kemra.chains.reference import EFFECTS

SR = 48000
# A response of several partitions with a long tail, for every key that takes samples.
RESPONSE = np.exp(-np.arange(700, dtype=np.float32) / 150) * np.cos(np.arange(700, dtype=np.float32))


def run(x, specs, sample_rate=SR, **kwargs):
    """process_pipeline with a list of specs (a single dict is wrapped)."""
    if isinstance(specs, dict):
        specs = [specs]
    return _kemra_core.process_pipeline(x, sample_rate, specs, **kwargs)


def sine(freq_hz, seconds=0.5, sample_rate=SR, amplitude=0.5, channels=1):
    t = np.arange(int(seconds * sample_rate)) / sample_rate
    mono = (amplitude * np.sin(2 * np.pi * freq_hz * t)).astype(np.float32)
    return np.repeat(mono[:, None], channels, axis=1)


def example_specs(name):
    """A spec for each of the type's example settings in the reference table (the samples keys
    given RESPONSE), or its defaults where it has none or no entry."""
    info = EFFECTS.get(name)
    if info is None:
        return [{"type": name}]
    samples = {p.key: RESPONSE for p in info.params if p.samples}
    return [{"type": name, **samples, **settings} for settings in info.examples or ({},)]


@pytest.fixture
def noise():
    """Reproducible white noise, 3000 frames by 5 channels, so that worker and block splits are uneven."""
    rng = np.random.default_rng(1234)
    return rng.uniform(-1.0, 1.0, size=(3000, 5)).astype(np.float32)


# block_size and workers combinations whose results must be bit-identical to the default run:
# every frame a block, a short last block, one block larger than the buffer; a single thread,
# uneven channel ranges, more workers than channels.
SPLITS = [(1, 1), (7, 2), (1000, 3), (4096, 64), (2048, 1)]


def assert_split_invariant(x, specs, sample_rate=SR):
    reference = run(x, specs, sample_rate)
    for block_size, workers in SPLITS:
        out = run(x, specs, sample_rate, block_size=block_size, workers=workers)
        assert np.array_equal(out, reference, equal_nan=True), (block_size, workers)
    return reference


@pytest.fixture
def bursts():
    """Five channels of noise bursts at very different levels, so every detector crosses its
    threshold in both directions (loud onsets, quiet tails, silent gaps)."""
    rng = np.random.default_rng(7)
    frames = 6000
    level = np.repeat(np.array([0.9, 0.0005, 0.05, 0.0, 0.3, 0.002], np.float32), frames // 6)
    x = rng.uniform(-1.0, 1.0, size=(frames, 5)).astype(np.float32) * level[:, None]
    x *= np.array([1.0, 0.5, 2.0, 0.1, 0.02], np.float32)
    return x
