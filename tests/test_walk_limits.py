# SPDX-License-Identifier: BSD-3-Clause
"""The largest block_size and workers: every type runs with them (one block, threads capped by the
channels), and a stream that must hold back a block it cannot hold says so in one line."""

import numpy as np
import pytest

from conftest import run
from kemra import Chain
from kemra.chains.reference import EFFECTS

LARGEST = {"block_size": 2**64 - 1, "workers": 2**32 - 1}


@pytest.mark.parametrize("name", list(EFFECTS))
def test_largest_block_size_and_workers_give_the_one_block_result(name, noise):
    x = noise[:700]
    one_block = run(x, {"type": name}, block_size=len(x))
    assert np.array_equal(run(x, {"type": name}, **LARGEST), one_block, equal_nan=True)
    if name != "dynamic_eq":  # the one type whose stream holds back a block (refused below)
        chain = Chain([{"type": name}], 48000, x.shape[1], **LARGEST)
        streamed = np.concatenate([chain.process(x[:300]), chain.process(x[300:]), chain.flush()])
        assert np.array_equal(streamed[-len(x):], one_block, equal_nan=True)


@pytest.mark.parametrize("block_size", [2**64 - 1, 2**63, 2**40])
@pytest.mark.parametrize("channels", [1, 6])
def test_a_stream_refuses_a_block_it_could_not_hold_back(block_size, channels):
    with pytest.raises(ValueError, match=rf"^block_size {block_size} is too large for this stream: it holds back up to "
                                         rf"one block of {channels} channels? .* at most \d+ frames fit in the memory"):
        Chain([{"type": "gain"}, {"type": "dynamic_eq"}], 48000, channels, block_size=block_size)


@pytest.mark.parametrize(("key", "value", "limit"), [
    ("block_size", 2**64, 2**64 - 1),
    ("block_size", -1, 2**64 - 1),
    ("workers", 2**32, 2**32 - 1),
    ("workers", -3, 2**32 - 1),
])
def test_chain_names_the_key_and_its_limit(key, value, limit):
    """The TypeError process_pipeline raises for these, in words instead of a list of signatures."""
    with pytest.raises(TypeError, match=rf"^{key} must be a whole number from 0 to {limit}, not {value}$"):
        Chain([{"type": "gain"}], 48000, 2, **{key: value})
