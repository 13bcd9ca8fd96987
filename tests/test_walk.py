"""The chunked walk: every effect over chunk k before chunk k + 1 gives one whole-buffer pass's bits."""

import numpy as np
import pytest

import _kemra_core
import _kemra_stream
from kemra.reference import EFFECTS

SR = 44100


def _signal(frames, channels):
    rng = np.random.default_rng(3)
    ramp = np.linspace(0.05, 1.5, frames)[:, None]  # a rising level makes the dynamic EQ act
    return (rng.uniform(-0.5, 0.5, (frames, channels)) * ramp).astype(np.float32)


# Every type twice, in a shuffled order, so that chunk boundaries fall between every pair.
CHAIN = [{"type": name} for name in EFFECTS] + [{"type": name} for name in reversed(list(EFFECTS))]


@pytest.mark.parametrize("chunk_frames", [1, 5, 64, 1000, 2**62])
@pytest.mark.parametrize(("block_size", "workers", "channels"), [(64, 1, 2), (100, 3, 3), (1, 2, 1)])
def test_any_chunk_size_gives_the_bits_of_the_default_walk(chunk_frames, block_size, workers, channels):
    x = _signal(3001, channels)
    expected = _kemra_core.process_pipeline(x, SR, CHAIN, block_size=block_size, workers=workers)
    got = _kemra_stream._process_chunked(x, SR, CHAIN, chunk_frames, block_size=block_size, workers=workers)
    assert np.array_equal(got, expected, equal_nan=True)


def test_chunks_round_up_to_whole_blocks_so_the_dynamic_eq_keeps_its_grid():
    # A chunk shorter than a block, or not a multiple of it, would move the dynamic EQ's decisions.
    x = _signal(5000, 2)
    spec = [{"type": "dynamic_eq", "threshold_db": -30}]
    expected = _kemra_core.process_pipeline(x, SR, spec, block_size=300)
    for chunk_frames in (1, 299, 301, 700):
        got = _kemra_stream._process_chunked(x, SR, spec, chunk_frames, block_size=300)
        assert np.array_equal(got, expected)
    assert not np.array_equal(_kemra_core.process_pipeline(x, SR, spec, block_size=301), expected)
