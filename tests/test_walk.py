# SPDX-License-Identifier: BSD-3-Clause
"""The chunked walk: every effect over chunk k before chunk k + 1 gives one whole-buffer pass's bits."""

import numpy as np
import pytest

import _kemra_core
import _kemra_testing
from kemra import Chain
from kemra.chains.reference import EFFECTS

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
    got = _kemra_testing.process_chunked(x, SR, CHAIN, chunk_frames, block_size=block_size, workers=workers)
    assert np.array_equal(got, expected, equal_nan=True)


def test_chunks_round_up_to_whole_blocks_so_the_dynamic_eq_keeps_its_grid():
    # A chunk shorter than a block, or not a multiple of it, would move the dynamic EQ's decisions.
    x = _signal(5000, 2)
    spec = [{"type": "dynamic_eq", "threshold_db": -30}]
    expected = _kemra_core.process_pipeline(x, SR, spec, block_size=300)
    for chunk_frames in (1, 299, 301, 700):
        got = _kemra_testing.process_chunked(x, SR, spec, chunk_frames, block_size=300)
        assert np.array_equal(got, expected)
    assert not np.array_equal(_kemra_core.process_pipeline(x, SR, spec, block_size=301), expected)


# Chains that cut into different pipelines: every type twice; channel and channel-group steps
# between frame steps; a frame step first (the input copy is then made by the pipeline's first
# stage); a lone channel run; sample steps alone (no pipeline: light ones stay on the calling
# thread, heavy ones share every chunk after the first, which decides) and leading a chain.
PIPELINE_CHAINS = {
    "all types twice": CHAIN,
    "mixed kinds": [{"type": "chorus"}, {"type": "pan", "position": 0.3}, {"type": "phaser", "stages": 3},
                    {"type": "compressor"}, {"type": "ping_pong_delay"}, {"type": "dynamic_eq"}],
    "frame step first": [{"type": "rotary_speaker"}, {"type": "vibrato"}, {"type": "stereo_width"}],
    "channel run alone": [{"type": "flanger"}, {"type": "tremolo"}, {"type": "delay"}],
    "sample steps alone": [{"type": "gain", "db": -3}, {"type": "clip", "threshold": 0.3}],
    "heavy sample steps alone": [{"type": "distortion", "drive": 4}, {"type": "gain", "db": -3}],
    "sample steps first": [{"type": "distortion"}, {"type": "gain", "db": 2}, {"type": "auto_pan"},
                           {"type": "limiter"}],
}


@pytest.mark.parametrize("chain", sorted(PIPELINE_CHAINS))
@pytest.mark.parametrize(("block_size", "workers", "channels"), [(16, 2, 2), (7, 3, 3), (16, 2, 5)])
def test_pipelined_threads_give_the_bits_of_one_thread(chain, block_size, workers, channels):
    # Small chunks make hundreds of them, enough for the threads to run effects a chunk apart.
    specs = PIPELINE_CHAINS[chain]
    x = _signal(12000, channels)
    expected = _kemra_core.process_pipeline(x, SR, specs, block_size=block_size, workers=1)
    got = _kemra_testing.process_chunked(x, SR, specs, 1, block_size=block_size, workers=workers)
    assert np.array_equal(got, expected, equal_nan=True)
    # The default chunks, over a buffer long enough to be cut into many of them.
    long = _signal(600_000, 2)
    expected = _kemra_core.process_pipeline(long, SR, specs, block_size=block_size, workers=1)
    got = _kemra_core.process_pipeline(long, SR, specs, block_size=block_size, workers=workers)
    assert np.array_equal(got, expected, equal_nan=True)
    # A stream works in place on its own copy of the chunk: a chunk done twice would show here.
    stream = Chain(specs, SR, 2, block_size=block_size, workers=workers)
    assert np.array_equal(np.concatenate([stream.process(long), stream.flush()]), expected, equal_nan=True)
