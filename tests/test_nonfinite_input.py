# SPDX-License-Identifier: BSD-3-Clause
"""What one NaN or infinite input sample does to each type, as its reference entry states it."""

import numpy as np
import pytest

import _kemra_core
import _kemra_stream
from kemra.chains.reference import BAD_SAMPLE, EFFECTS

SR = 48000
BAD_FRAME = 1000

# What each type does with one bad sample, from the reference table.
ONE_SAMPLE, REST_OF_CHANNEL, RECIRCULATES, STOPS_ACTING, PARTITIONS, HEARD_AS_SILENCE = (
    {name for name, info in EFFECTS.items() if info.bad_sample == kind}
    for kind in ("one_sample", "rest_of_channel", "recirculates", "stops_acting", "partitions", "heard_as_silence"))


def _signal():
    """Four seconds, loud and quiet halves alternating each second, so every dynamics type acts."""
    n = 4 * SR
    amplitude = np.where((np.arange(n) // SR) % 2 == 0, 0.5, 0.004)
    t = np.arange(n) / SR
    mono = amplitude * (0.7 * np.sin(2 * np.pi * 440 * t) + 0.3 * np.sin(2 * np.pi * 7500 * t))
    return np.repeat(mono[:, None], 2, axis=1).astype(np.float32)


def test_every_type_states_a_known_outcome():
    groups = [ONE_SAMPLE, REST_OF_CHANNEL, RECIRCULATES, STOPS_ACTING, PARTITIONS, HEARD_AS_SILENCE]
    assert sorted(n for g in groups for n in g) == sorted(EFFECTS)
    assert set(BAD_SAMPLE) == {"one_sample", "rest_of_channel", "recirculates", "stops_acting", "partitions",
                               "heard_as_silence"}


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf], ids=["nan", "+inf", "-inf"])
@pytest.mark.parametrize("name", list(EFFECTS))
def test_one_bad_sample(name, bad):
    clean = _signal()
    x = clean.copy()
    x[BAD_FRAME, 0] = bad
    spec = {"type": name}
    if name in RECIRCULATES:
        spec.update({k: 0 for k in ("mix", "feedback") if k in EFFECTS[name].keys})
    y = _kemra_core.process_pipeline(x, SR, [spec])
    ref = _kemra_core.process_pipeline(clean, SR, [spec])
    bad_out = ~np.isfinite(y[:, 0])
    if name in PARTITIONS:
        # Whole partitions (of `latency` frames, on a grid from frame 0): the one holding the
        # sample and, at the defaults (a response of one partition), the next; then exactly the
        # clean output, the value having left every transform window.
        partition = _kemra_stream.Chain([spec], SR, 2).latency
        start = BAD_FRAME - BAD_FRAME % partition
        assert np.array_equal(np.flatnonzero(bad_out), np.arange(start, start + 2 * partition))
        assert np.array_equal(y[start + 2 * partition:, 0], ref[start + 2 * partition:, 0])
        assert np.array_equal(y[:, 1], ref[:, 1])
        return
    assert not bad_out[:BAD_FRAME].any()
    if name != "ping_pong_delay" and name != "stereo_width" and name not in HEARD_AS_SILENCE:
        assert np.array_equal(y[:, 1], ref[:, 1])  # the other channel never notices
    tail = slice(BAD_FRAME + SR // 2, None)
    if name in ONE_SAMPLE:
        assert bad_out.sum() <= 1
        if name == "limiter" and np.isinf(bad):
            assert np.allclose(y[tail, 0], ref[tail, 0], atol=1e-3)  # recovers over its release
        else:
            assert np.array_equal(y[BAD_FRAME + 1:, 0], ref[BAD_FRAME + 1:, 0])
    elif name in REST_OF_CHANNEL:
        assert bad_out[BAD_FRAME:].all()
    elif name in HEARD_AS_SILENCE:
        # As if that frame were silent on every channel; only the bad sample's own output is not finite.
        assert bad_out.sum() == 1 and np.isfinite(y[:, 1]).all()
        silenced = clean.copy()
        silenced[BAD_FRAME] = 0.0
        expected = _kemra_core.process_pipeline(silenced, SR, [spec])
        others = np.arange(len(y)) != BAD_FRAME
        assert np.array_equal(y[others], expected[others])
    elif name in RECIRCULATES:
        # mix 0 and feedback 0, yet the value comes back with every pass through the line
        assert bad_out[2 * SR:].any() and not bad_out.all()
    else:
        assert bad_out.sum() == 1
        acted = ~np.isclose(ref[tail, 0], clean[tail, 0], rtol=1e-3)
        assert acted.any()  # the clean run does act on this signal
        if name == "noise_gate":
            closed = np.isnan(bad)
            if closed:
                assert np.abs(y[tail, 0]).max() < 1e-3 * np.abs(clean[tail, 0]).max()
            else:  # open for good: the gain settles at 1 within rounding
                assert np.allclose(y[tail, 0], clean[tail, 0], rtol=1e-4, atol=0)
        elif name == "compressor" and np.isinf(bad):
            assert not y[tail, 0].any()  # silenced
        else:
            assert np.array_equal(y[tail, 0], clean[tail, 0])  # gain 1: it no longer acts
