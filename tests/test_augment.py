# SPDX-License-Identifier: BSD-3-Clause
"""kemra.augment: recipes checked as they are made, the same bits for the same seeds wherever a
clip is augmented, records that replay, the steps doing what they say, folder runs with their
manifest, and the data-loader adapter."""

import json
import math
import multiprocessing
import random
import sys
import types
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import numpy as np
import pytest
import soundfile

import _kemra_core
from kemra.augment import (AugmentedDataset, Compose, OneOf, RecipeError, SomeOf, Step, choice, fixed, from_dict,
                           from_json, load, log_uniform, seed_worker, uniform)
from kemra.augment.folders import copy_seed
from kemra.cli.main import main
from kemra.levels.meters import measure

RATE = 16000


def noise(frames=RATE, channels=None, seed=0, level=0.2):
    shape = (frames,) if channels is None else (frames, channels)
    return (np.random.default_rng(seed).standard_normal(shape) * level).astype(np.float32)


def tone(hz, frames=RATE, level=0.5):
    return (level * np.sin(2 * np.pi * hz * np.arange(frames) / RATE)).astype(np.float32)


@pytest.fixture
def noise_folder(tmp_path):
    folder = tmp_path / "noises"
    (folder / "sub").mkdir(parents=True)
    soundfile.write(folder / "hum.wav", tone(100, 3 * RATE) * 0.4, RATE)
    soundfile.write(folder / "sub" / "hiss.flac", noise(2 * 48000, seed=9), 48000)  # converted to 16 kHz
    return folder


def full_recipe(noise_folder, seed=11):
    """Every kind of node and distribution, effect types and steps that run in NumPy and python-stretch."""
    return Compose([
        Step("highpass", p=0.7, frequency_hz=log_uniform(40, 400), stages=uniform(1, 3)),
        OneOf([Step("gain", db=uniform(-12, 6)), Step("polarity"), Step("compressor", threshold_db=choice([-30, -20]))],
              weights=[2, 1, 1]),
        SomeOf([1, 2], [Step("time_mask", length_ms=uniform(20, 200), fade_ms=5),
                        Step("resample", rate_hz=choice([8000, 11025]), quality="MQ"),
                        Step("background_noise", folder=str(noise_folder), snr_db=uniform(0, 20), measure="rms")]),
        Step("pitch_shift", p=0.5, semitones=uniform(-3, 3)),
        Step("time_stretch", p=0.5, rate=uniform(0.8, 1.25)),
        Step("limiter", ceiling_db=fixed(-1)),
    ], seed=seed)


# --- recipes as data


@pytest.mark.parametrize(("data", "named"), [
    ({"type": "lowpas"}, ["unknown step type 'lowpas'", "did you mean lowpass"]),
    ({"type": "lowpass", "frequncy_hz": 100}, ["unknown key 'frequncy_hz'", "did you mean 'frequency_hz'"]),
    ({"type": "lowpass", "q": {"uniform": [0, 2]}}, ["'q'", "reaches 0", "at least 0.001"]),
    ({"type": "lowpass", "frequency_hz": {"log_uniform": [1, 1000]}}, ["'frequency_hz'", "reaches 1", "5 Hz"]),
    ({"type": "pan", "position": {"choice": [-1, 0, 1.5]}}, ["'position'", "reaches 1.5", "-1 to 1"]),
    ({"type": "lowpass", "stages": {"log_uniform": [1, 4]}}, ["'stages'", "whole numbers"]),
    ({"type": "lowpass", "stages": 1.5}, ["'stages'", "whole numbers"]),
    ({"type": "low_shelf", "q": 2}, ["low_shelf", "'q'", "no effect"]),
    ({"type": "gain", "db": {"uniform": [6, -6]}}, ["'db'", "the lower first"]),
    ({"type": "gain", "db": {"gaussian": [0, 1]}}, ["'db'", "one key of uniform"]),
    ({"type": "gain", "db": "loud"}, ["'db'", "takes a number"]),
    ({"type": "gain", "db": float("nan")}, ["'db'", "finite"]),
    ({"type": "resample", "quality": "best"}, ["'quality'", "'best' is not one of"]),
    ({"type": "resample", "rate_hz": {"uniform": [500, 8000]}}, ["'rate_hz'", "reaches 500"]),
    ({"type": "pitch_shift", "semitones": {"uniform": [-30, 0]}}, ["'semitones'", "-24 to 24"]),
    ({"type": "time_stretch", "rate": 0}, ["'rate'", "0.25 to 4"]),
    ({"type": "background_noise", "snr_db": 10}, ["background_noise", "'folder' must be given"]),
    ({"compose": [{"type": "gain"}, {"type": "gian", "p": 0.5}]}, ["recipe.compose[1]", "'gian'"]),
    ({"compose": [{"type": "gain", "p": 1.5}]}, ["recipe.compose[0]", "'p'", "1.5"]),
    ({"some_of": [{"type": "gain"}], "k": 2}, ["some_of", "'k'"]),
    ({"one_of": [{"type": "gain"}], "weights": [1, 2]}, ["one_of", "'weights'"]),
    ({"one_of": [{"type": "gain"}], "type": "gain"}, ["one step or one group"]),
    ({"compose": [{"compose": [], "seed": 3}]}, ["'seed' belongs to the whole recipe"]),
    ({"seed": -1, "compose": []}, ["'seed'", "-1"]),
])
def test_a_recipe_that_cannot_be_used_as_written_is_refused_naming_the_culprit(data, named):
    with pytest.raises(RecipeError) as caught:
        from_dict(data)
    for fragment in named:
        assert fragment in str(caught.value), str(caught.value)


def nested(groups, inner='{"type": "gain"}'):
    return '{"compose": [' * groups + inner + "]}" * groups


def one_of_weighted(weights):
    return '{"one_of": [{"type": "gain"}, {"type": "polarity"}], "weights": ' + weights + "}"


# Each recipe is refused with one line naming where it goes wrong, when it is made or when it is
# checked at 16 kHz, never with a traceback of another error. BAD is a folder holding a file that
# is not audio under an audio file's name.
@pytest.mark.parametrize(("text", "named"), [
    ("[" * 100000, ["recipe: lists and objects nested more than 256 deep", "line 1, column 257"]),
    (nested(900), ["nested more than 256 deep"]),
    (nested(5000), ["nested more than 256 deep"]),
    (nested(101), ["recipe: groups nested more than 100 deep"]),
    ('{"type": "gain", "db": ' + "7" * 5001 + "}", ["gain: 'db'", "5001 digits"]),
    ('{"type": "lowpass", "stages": {"uniform": [-1' + "0" * 400 + ", 2]}}", ["lowpass: 'stages'", "401 digits"]),
    ('{"type": "lowpass", "stages": {"uniform": [-1e400, 2]}}', ["lowpass: 'stages'", "-1e400"]),
    ('{"type": "lowpass", "stages": 3000000000}', ["'stages'", "2147483647"]),
    ('{"type": "gain", "db": {"uniform": [-1e308, 1e308]}}', ["'db'", "spans more than a double holds"]),
    ('[{"type": "gain"}, {"type": "time_mask", "length_ms": 1e308}]',
     ["recipe.compose[1]: time_mask: 'length_ms'", "too long to count in frames at 16000 Hz"]),
    ('{"type": "delay", "delay_ms": 1e308}', ["delay: 'delay_ms'", "16000 Hz", "needs more delay lines"]),
    (one_of_weighted("[-1, 2]"), ["one_of: 'weights'[0] must be at least 0, not -1"]),
    (one_of_weighted("[1, NaN]"), ["one_of: 'weights'[1] must be a finite number, not nan"]),
    (one_of_weighted("[Infinity, 1]"), ["one_of: 'weights'[0] must be a finite number, not inf"]),
    (one_of_weighted("[1e308, 1e308]"), ["'weights' add up to more than a double holds"]),
    (one_of_weighted("[0, 0]"), ["'weights' are all 0"]),
    (one_of_weighted("3"), ["'weights' is a list of 2 numbers"]),
    ('{"type": "gain", "db": 1, "db": 2}', ["recipe: key 'db' is given twice"]),
    ('{"seed": 1, "compose": [{"type": "gain"}], "seed": 2}', ["recipe: key 'seed' is given twice"]),
    ('[{"type": "gain"}, {"type": "lowpass", "frequency_hz": {"uniform": [100, 200], "uniform": [300, 400]}}]',
     ["recipe.compose[1]: lowpass: 'frequency_hz': key 'uniform' is given twice"]),
    ('{"compose": [{"type": "background_noise", "folder": "GONE"}]}',
     ["recipe.compose[0]: background_noise: folder", "does not exist"]),
    ('{"compose": [{"type": "background_noise", "folder": "BAD"}]}',
     ["recipe.compose[0]: background_noise:", "not-audio.wav: cannot read audio"]),
    ('{"one_of": [{"type": "gain"}, {"type": "lowpass", "frequency_hz": {"uniform": [2000, 9000]}}]}',
     ["recipe.one_of[1]: lowpass: 'frequency_hz'", "9000 Hz, above 0.499 x 16000 Hz"]),
])
def test_a_recipe_that_cannot_run_is_refused_in_one_line_naming_the_place(tmp_path, text, named):
    (tmp_path / "bad").mkdir()
    (tmp_path / "bad" / "not-audio.wav").write_bytes(b"not a sound file")
    text = text.replace('"GONE"', json.dumps(str(tmp_path / "gone"))).replace('"BAD"', json.dumps(str(tmp_path / "bad")))
    with pytest.raises(RecipeError) as caught:
        from_json(text).check(RATE)
    message = str(caught.value)
    assert "\n" not in message
    for fragment in named:
        assert fragment in message, message


def deep_compose(levels):
    node = Step("gain")
    for _ in range(levels):
        node = Compose([node])
    return node


@pytest.mark.parametrize(("build", "named"), [
    (lambda: deep_compose(5000), ["compose: groups nested more than 100 deep"]),
    (lambda: from_dict(json.loads(nested(900))), ["recipe: groups nested more than 100 deep"]),
    (lambda: uniform(-10**400, 2), ["uniform's low end", "about 401 digits, beyond the range of a double"]),
    (lambda: Step("gain", db=10**5000), ["'db'", "about 5001 digits"]),
    (lambda: OneOf([Step("gain"), Step("polarity")], weights=[1, float("nan")]), ["'weights'[1]", "nan"]),
    (lambda: OneOf([Step("gain"), Step("polarity")], weights=3), ["'weights' is a list of 2 numbers"]),
])
def test_a_recipe_built_in_python_is_refused_as_its_json_is(build, named):
    with pytest.raises(RecipeError) as caught:
        build()
    for fragment in named:
        assert fragment in str(caught.value), str(caught.value)
    assert deep_compose(100).depth == 100  # the deepest allowed is made


_GONE = object()


@pytest.mark.parametrize(("index", "key", "value", "named"), [
    (1, "snr_db", float("nan"), ["steps[1]: background_noise: 'snr_db' must be a finite number, not nan"]),
    (1, "snr_db", 500.0, ["steps[1]: background_noise: 'snr_db'", "-40 to 100"]),
    (1, "start_frame", -5, ["steps[1]: background_noise: 'start_frame'", "at least 0"]),
    (1, "start_frame", 2.5, ["'start_frame' must be a whole number"]),
    (1, "measure", _GONE, ["steps[1]: background_noise: 'measure' is missing"]),
    (1, "snr_bd", 3.0, ["steps[1]: background_noise: unknown key 'snr_bd'"]),
    (1, "file", "../noises/hum.wav", ["steps[1]: background_noise: 'file' '../noises/hum.wav' is not an audio file"]),
    (1, "start_frame", 10**9, ["steps[1]: background_noise: 'start_frame' 1000000000 is not a place a draw gives"]),
    (2, "frames", 10**9, ["steps[2]: time_stretch: 'frames' 1000000000 is not"]),
    (0, "stages", 2**31, ["steps[0]: lowpass: 'stages'", "2147483647"]),
    (0, "frequency_hz", 9000.0, ["steps[0]: lowpass: 'frequency_hz'", "above 0.499 x 16000 Hz"]),
    (0, "q", float("inf"), ["steps[0]: lowpass: 'q' must be a finite number, not inf"]),
    (0, "type", "lowpas", ["steps[0]: unknown step type 'lowpas'"]),
])
def test_a_replayed_record_with_a_value_no_draw_gives_is_refused_naming_the_step(noise_folder, index, key, value,
                                                                                 named):
    recipe = Compose([Step("lowpass", frequency_hz=uniform(500, 4000)),
                      Step("background_noise", folder=str(noise_folder), snr_db=uniform(0, 20)),
                      Step("time_stretch", rate=uniform(0.8, 1.25))])
    clip = noise()
    out, record = recipe(clip, RATE, seed=5, return_parameters=True)
    assert np.array_equal(recipe.replay(record, clip, RATE), out)
    if value is _GONE:
        del record["steps"][index][key]
    else:
        record["steps"][index][key] = value
    with pytest.raises(RecipeError) as caught:
        recipe.replay(record, clip, RATE)
    for fragment in named:
        assert fragment in str(caught.value), str(caught.value)


def test_a_design_frequency_above_the_rates_ceiling_is_refused_at_that_rate(tmp_path):
    recipe = Compose([Step("lowpass", frequency_hz=uniform(1000, 9000))])
    assert recipe(noise(), 48000).shape == (RATE,)
    with pytest.raises(RecipeError, match=r"'frequency_hz'.*9000.*0\.499 x 16000"):
        recipe(noise(), RATE)
    (tmp_path / "r.json").write_text(recipe.to_json())
    with pytest.raises(RecipeError, match=r"^.*r\.json\.compose\[0\]: lowpass: 'frequency_hz'"):
        load(tmp_path / "r.json")(noise(), RATE)


def test_a_recipe_round_trips_through_json_and_the_copy_augments_the_same(noise_folder):
    recipe = full_recipe(noise_folder)
    text = recipe.to_json()
    again = from_json(text)
    assert again == recipe and again.to_json() == text
    assert from_json(recipe.to_json(False)) == recipe
    assert json.loads(text)["seed"] == 11
    assert again != full_recipe(noise_folder, seed=12)
    clip = noise(channels=2)
    for seed in (0, 5):
        assert np.array_equal(recipe(clip, RATE, seed=seed), again(clip, RATE, seed=seed))


# --- randomness owned by the recipe


def _augment_all(args):
    text, clips, seeds = args
    recipe = from_json(text)
    return [recipe(clip, RATE, seed=seed) for clip, seed in zip(clips, seeds)]


def test_same_seeds_give_the_same_bits_on_threads_in_processes_and_in_any_order(noise_folder):
    recipe = full_recipe(noise_folder)
    clips = [noise(seed=i) for i in range(12)]
    seeds = [100 + i for i in range(12)]
    one = recipe.map(clips, RATE, seeds=seeds, workers=1)
    assert len({o.tobytes() for o in one}) == 12  # the seeds make a difference
    two = recipe.map(np.stack(clips), RATE, seeds=seeds, workers=3)
    backwards = recipe.map(clips[::-1], RATE, seeds=seeds[::-1], workers=2)[::-1]
    # Spawned processes: fresh interpreters, which read the noise folder for themselves.
    with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        halves = list(pool.map(_augment_all, [(recipe.to_json(), clips[:6], seeds[:6]),
                                              (recipe.to_json(), clips[6:], seeds[6:])]))
    for outputs in (two, backwards, halves[0] + halves[1]):
        assert all(a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b) for a, b in zip(one, outputs))
    # The global generators are neither used nor disturbed.
    np.random.seed(1)
    random.seed(1)
    before = (np.random.random(), random.random())
    np.random.seed(1)
    random.seed(1)
    assert np.array_equal(recipe(clips[0], RATE, seed=100), one[0])
    assert (np.random.random(), random.random()) == before
    other = full_recipe(noise_folder, seed=12)
    assert not np.array_equal(other(clips[0], RATE, seed=100), one[0])


def test_each_draw_gets_the_generator_numpy_seeds_from_the_recipe_seed_and_the_items():
    from kemra.augment.recipe import _generator

    rng = np.random.default_rng(8)
    edges = [0, 1, 2**32 - 1, 2**32, 2**63, 2**64 - 1, 2**64, 2**70 + 3]
    pairs = [(a, b) for a in edges for b in edges] + [tuple(int(v) for v in rng.integers(0, 2**63, 2))
                                                      for _ in range(200)]
    for a, b in pairs:
        expected = np.random.Generator(np.random.PCG64(np.random.SeedSequence([a, b])))
        got = _generator(a, b)
        assert got.bit_generator.state == expected.bit_generator.state, (a, b)
        assert got.integers(0, 2**62, 3).tolist() == expected.integers(0, 2**62, 3).tolist()


def test_the_record_of_a_call_replays_to_the_same_bits_after_json(noise_folder):
    recipe = full_recipe(noise_folder)
    clip = noise(channels=2, seed=3)
    kinds = set()
    for seed in range(16):
        out, record = recipe(clip, RATE, seed=seed, return_parameters=True)
        record = json.loads(json.dumps(record))
        assert record["seed"] == seed and record["recipe_seed"] == 11
        kinds |= {step["type"] for step in record["steps"]}
        assert np.array_equal(recipe.replay(record, clip, RATE), out)
        assert np.array_equal(recipe.replay(record["steps"], clip, RATE), out)
        assert out.shape[1] == 2 and out.dtype == np.float32
    assert {"highpass", "time_mask", "background_noise", "pitch_shift", "time_stretch", "limiter"} <= kinds
    assert recipe.draw(len(clip), 2, RATE, seed=4) == recipe(clip, RATE, seed=4, return_parameters=True)[1]


def test_p_0_never_applies_p_1_always_and_between_as_often_as_asked():
    clip = noise()
    never = Compose([Step("gain", p=0, db=-6), Step("polarity", p=0.0)])
    always = Compose([Step("gain", db=uniform(-6, -1)), Step("polarity", p=1)])
    for seed in range(20):
        out, record = never(clip, RATE, seed=seed, return_parameters=True)
        assert record["steps"] == [] and np.array_equal(out, clip) and out is not clip
        assert [s["type"] for s in always.draw(RATE, 1, RATE, seed=seed)["steps"]] == ["gain", "polarity"]
    sometimes = Step("polarity", p=0.3)
    applied = sum(len(sometimes.draw(RATE, 1, RATE, seed=seed)["steps"]) for seed in range(1000))
    assert 240 <= applied <= 360  # 300 expected, sd 14.5


def test_one_of_applies_exactly_one_and_some_of_k_distinct_steps_in_recipe_order():
    steps = [Step("gain", db=-1), Step("gain", db=-2), Step("gain", db=-3), Step("gain", db=-4)]
    picked = [OneOf(steps, weights=[1, 0, 1, 2]).draw(100, 1, RATE, seed=s)["steps"] for s in range(800)]
    assert all(len(p) == 1 for p in picked)
    counts = {db: sum(p[0]["db"] == db for p in picked) for db in (-1, -2, -3, -4)}
    assert counts[-2] == 0 and 140 <= counts[-1] <= 260 and 140 <= counts[-3] <= 260 and 320 <= counts[-4] <= 480
    sizes = set()
    for seed in range(200):
        chosen = [s["db"] for s in SomeOf([0, 3], steps).draw(100, 1, RATE, seed=seed)["steps"]]
        assert chosen == sorted(set(chosen), reverse=True)  # distinct, in the recipe's order
        sizes.add(len(chosen))
        assert len(SomeOf(2, steps).draw(100, 1, RATE, seed=seed)["steps"]) == 2
    assert sizes == {0, 1, 2, 3}


# --- the steps


def test_core_steps_and_numpy_steps_do_what_they_say():
    clip = noise(channels=2)
    assert np.array_equal(Step("polarity")(clip, RATE), -clip)
    whole = Step("lowpass", stages=choice([2.0, 3]))
    assert np.array_equal(whole(clip, RATE, seed=1), _kemra_core.process_pipeline(
        clip, RATE, [{"type": "lowpass", "stages": whole.draw(RATE, 2, RATE, seed=1)["steps"][0]["stages"]}]))
    out, record = Step("gain", db=uniform(-6, 6))(clip, RATE, seed=2, return_parameters=True)
    assert np.array_equal(out, _kemra_core.process_pipeline(clip, RATE, [record["steps"][0]]))

    out, record = Step("time_mask", length_ms=100, fade_ms=10)(clip, RATE, seed=5, return_parameters=True)
    mask = record["steps"][0]
    start, frames, fade = mask["start_frame"], mask["frames"], mask["fade_frames"]
    assert (frames, fade) == (1600, 160)
    assert np.array_equal(out[:start], clip[:start]) and np.array_equal(out[start + frames:], clip[start + frames:])
    assert not out[start + fade:start + frames - fade].any()
    ramp = out[start:start + fade, 0] / clip[start:start + fade, 0]
    assert np.all(np.diff(ramp) < 0) and ramp[-1] == 0

    # Down to 4 kHz and back: what lay above 2 kHz is gone, the length is the clip's.
    out = Step("resample", rate_hz=4000)(clip, RATE)
    spectrum = np.abs(np.fft.rfft(out[:, 0])) ** 2
    frequencies = np.fft.rfftfreq(len(out), 1 / RATE)
    assert out.shape == clip.shape
    assert spectrum[frequencies > 2200].sum() < 1e-3 * spectrum[frequencies < 1800].sum()


def peak_hz(signal):
    window = signal * np.hanning(len(signal))
    spectrum = np.abs(np.fft.rfft(window, 1 << 20))
    return np.fft.rfftfreq(1 << 20, 1 / RATE)[spectrum.argmax()]


@pytest.mark.parametrize("channels", [None, 2])
def test_pitch_shift_of_440_hz_by_3_semitones_peaks_at_523_hz_and_keeps_the_length(channels):
    clip = tone(440, 2 * RATE) if channels is None else np.repeat(tone(440, 2 * RATE)[:, None], 2, axis=1)
    out = Step("pitch_shift", semitones=3)(clip, RATE)
    assert out.shape == clip.shape
    mono = out if channels is None else out[:, 1]
    assert abs(peak_hz(mono[RATE // 2:]) / 523.2511 - 1) < 0.005


@pytest.mark.parametrize("frames", [1, 999, 16000, 16003])
@pytest.mark.parametrize("rate", [0.25, 0.8, 1.3, 4.0])
def test_time_stretch_lengths_are_exact_to_the_frame(frames, rate):
    out, record = Step("time_stretch", rate=rate)(noise(frames), RATE, return_parameters=True)
    assert len(out) == record["steps"][0]["frames"] == math.floor(frames / rate + 0.5)


def test_time_stretch_keeps_the_pitch_and_the_lengths_it_hands_on():
    out = Step("time_stretch", rate=0.8)(tone(440, RATE), RATE)
    assert len(out) == 20000 and abs(peak_hz(out[2000:-2000]) / 440 - 1) < 0.005
    # A mask after a stretch is placed within the stretched clip.
    recipe = Compose([Step("time_stretch", rate=0.5), Step("time_mask", length_ms=1000)])
    for seed in range(10):
        steps = recipe.draw(RATE, 1, RATE, seed=seed)["steps"]
        assert steps[1]["start_frame"] + steps[1]["frames"] <= 2 * RATE


@pytest.mark.parametrize("by", ["rms", "loudness"])
def test_background_noise_is_mixed_at_the_snr_drawn(noise_folder, by):
    clip = tone(300, 2 * RATE, level=0.3)
    recipe = Step("background_noise", folder=str(noise_folder), snr_db=uniform(-5, 25), measure=by)
    files = set()
    for seed in range(8):
        out, record = recipe(clip, RATE, seed=seed, return_parameters=True)
        step = record["steps"][0]
        files.add(step["file"])
        added = out - clip
        if by == "rms":
            snr = 10 * math.log10(np.mean(clip.astype(np.float64) ** 2) / np.mean(added.astype(np.float64) ** 2))
        else:
            snr = measure(clip, RATE).integrated_lufs - measure(added, RATE).integrated_lufs
        assert abs(snr - step["snr_db"]) < 0.01, (step, snr)
        # The excerpt lies within the noise, at 16 kHz 3 s of hum and 2 s of hiss.
        assert step["start_frame"] + len(clip) <= {"hum.wav": 3 * RATE, "sub/hiss.flac": 2 * RATE}[step["file"]]
    assert files == {"hum.wav", "sub/hiss.flac"}


def test_a_clip_that_cannot_be_augmented_stops_a_threaded_map_with_its_error(noise_folder):
    recipe = full_recipe(noise_folder)
    clips = [noise(seed=i) for i in range(40)]
    bad = [*clips[:25], np.zeros((4, 2, 2), np.float32), *clips[25:]]
    with pytest.raises(ValueError, match=r"not one of shape \(4, 2, 2\)"):
        recipe.map(bad, RATE, workers=2)
    assert all(np.array_equal(a, b) for a, b in zip(recipe.map(clips, RATE, workers=2), recipe.map(clips, RATE)))


def test_noise_is_added_at_the_gain_its_level_asks_for_or_not_at_all():
    from _kemra_stream import add_at_snr

    rng = np.random.default_rng(3)
    audio = rng.uniform(-0.5, 0.5, (1001, 2)).astype(np.float32)
    hum = (0.01 * rng.standard_normal((1001, 2))).astype(np.float32)
    out = add_at_snr(audio, hum, 12.5)
    level = [float(np.mean(x.astype(np.float64) ** 2)) for x in (audio, hum)]
    gain = np.float32(10.0 ** ((10 * math.log10(level[0]) - 12.5 - 10 * math.log10(level[1])) / 20.0))
    assert np.array_equal(out, audio + hum * gain)  # the noise scaled in float32, then added
    silent, broken = np.zeros_like(hum), audio.copy()
    broken[500, 1] = np.nan
    assert add_at_snr(audio, silent, 10) is None and add_at_snr(broken, hum, 10) is None
    assert add_at_snr(silent, hum, 10) is None and add_at_snr(audio[:0], hum[:0], 10) is None
    with pytest.raises(ValueError, match="same shape"):
        add_at_snr(audio, hum[:1000], 10)


def test_a_folder_without_audio_is_named_when_drawn_from(tmp_path):
    recipe = Step("background_noise", folder=str(tmp_path))
    with pytest.raises(RecipeError, match="holds no audio files"):
        recipe(noise(), RATE)
    with pytest.raises(RecipeError, match="does not exist"):
        Step("background_noise", folder=str(tmp_path / "gone"))(noise(), RATE)


def test_impulse_responses_are_drawn_from_the_folder_converted_and_convolved(tmp_path):
    folder = tmp_path / "rooms"
    folder.mkdir()
    direct = np.zeros(800, dtype=np.float32)
    direct[0] = 1.0
    late = np.zeros(1600, dtype=np.float32)
    late[20] = 1.0  # 20 frames at 32 kHz: 10 frames at 16 kHz
    soundfile.write(folder / "direct.wav", direct, RATE, subtype="FLOAT")
    soundfile.write(folder / "late.wav", late, 2 * RATE, subtype="FLOAT")
    clip = tone(200, RATE, level=0.4)
    recipe = Step("impulse_response", folder=str(folder), mix=1.0, normalize=0)
    seen = {}
    for seed in range(12):
        out, record = recipe(clip, RATE, seed=seed, return_parameters=True)
        seen[record["steps"][0]["file"]] = out
        assert out.shape == clip.shape
        assert np.array_equal(recipe.replay(record, clip, RATE), out)
    assert set(seen) == {"direct.wav", "late.wav"}
    np.testing.assert_allclose(seen["direct.wav"], clip, atol=1e-5)
    # soxr's conversion of the impulse smears it a little around its new place.
    assert abs(int(np.argmax(np.correlate(seen["late.wav"], clip, "full"))) - (len(clip) - 1) - 10) <= 1


@pytest.mark.parametrize("workers", [1, 2])
def test_a_map_gives_each_clip_the_bits_and_record_of_a_call_of_its_own(tmp_path, noise_folder, workers):
    # A map runs runs of clips through the core in one call each; what only Python applies (a
    # noise set by loudness) makes its clip go the way of a call, within the same run.
    rooms = tmp_path / "rooms"
    rooms.mkdir()
    soundfile.write(rooms / "room.wav", noise(3000, seed=4) * np.exp(-np.arange(3000) / 500).astype(np.float32), RATE)
    recipe = Compose([
        Step("lowpass", p=0.8, frequency_hz=log_uniform(500, 5000)),
        Step("time_mask", p=0.8, length_ms=uniform(0, 1500), fade_ms=choice([0, 3, 400])),
        Step("true_peak_limiter", p=0.5),  # a chain with latency
        Step("background_noise", p=0.8, folder=str(noise_folder), snr_db=uniform(0, 20),
             measure=choice(["rms", "rms", "loudness"])),
        Step("impulse_response", p=0.5, folder=str(rooms)),
        Step("time_mask", p=0.5, length_ms=50),
        Step("gain", p=0.5, db=uniform(-6, 6)),
    ], seed=5)
    clips = [noise(seed=i) for i in range(14)] + [noise(9000, channels=2, seed=20), noise(300, channels=3, seed=21),
                                                  np.zeros(RATE, np.float32), np.zeros((0, 2), np.float32)]
    seeds = list(range(40, 40 + len(clips)))
    mapped = recipe.map(clips, RATE, seeds=seeds, workers=workers, return_parameters=True)
    called = [recipe(clip, RATE, seed=seed, return_parameters=True) for clip, seed in zip(clips, seeds)]
    for (out, record), (alone, alone_record) in zip(mapped, called):
        assert out.dtype == alone.dtype and out.shape == alone.shape and np.array_equal(out, alone)
        assert record == alone_record
    steps = [step for _, record in called for step in record["steps"]]
    assert {s.get("measure") for s in steps if s["type"] == "background_noise"} == {"rms", "loudness"}
    assert {"true_peak_limiter", "impulse_response"} <= {s["type"] for s in steps}


def test_a_plan_that_does_not_fit_its_clip_is_refused():
    from _kemra_stream import run_plans

    clip = noise(100, channels=1)
    for step in [("mask", 10, 101, np.zeros(0, np.float32)), ("mask", 10, 20, np.ones(6, np.float32)),
                 ("noise", noise(99, channels=1), 10.0), ("fade", 1)]:
        with pytest.raises(ValueError):
            run_plans([(clip, [step])], RATE)


MAP_INTERRUPTED = """
import os, signal, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)  # a background job starts with it ignored
import numpy as np
from kemra.augment import Step
# About 5 ms a clip: 400 clips take seconds, and the signal comes after 0.5 s.
recipe = Step("lowpass", stages=400)
clips = np.random.default_rng(0).uniform(-0.5, 0.5, (400, 16000)).astype(np.float32)
tasks = len(os.listdir("/proc/self/task"))
sent = []
def interrupt():
    time.sleep(0.5)
    sent.append(time.perf_counter())
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt).start()
try:
    recipe.map(clips, 16000, workers=2)
    print("FINISHED")
except KeyboardInterrupt:
    print("LATENCY", time.perf_counter() - sent[0])
    time.sleep(0.1)  # the signal thread's exit
    print("THREADS", len(os.listdir("/proc/self/task")) - tasks)
    print("AGAIN", len(recipe.map(clips[:5], 16000, workers=2)))
"""


def test_ctrl_c_stops_a_threaded_map_promptly_and_ends_its_threads():
    import subprocess

    result = subprocess.run([sys.executable, "-c", MAP_INTERRUPTED], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = dict(line.split(" ", 1) for line in result.stdout.splitlines())
    assert "FINISHED" not in result.stdout and lines.keys() == {"LATENCY", "THREADS", "AGAIN"}, result.stdout
    assert float(lines["LATENCY"]) < 2.0  # aims at well under 0.1 s; generous for a loaded machine
    assert lines["THREADS"] == "0" and lines["AGAIN"] == "5"


def test_a_plan_pool_refuses_what_it_cannot_take():
    from _kemra_stream import PlanPool

    pool = PlanPool(2)
    ticket = pool.submit([(noise(100, channels=1), [("mask", 0, 50, np.zeros(0, np.float32))])], RATE)
    with pytest.raises(ValueError, match="ticket 99"):
        pool.take(99)
    (out,) = pool.take(ticket)
    assert np.all(out[:50] == 0) and np.array_equal(out[50:], noise(100, channels=1)[50:])
    pool.close()
    with pytest.raises(RuntimeError, match="closed"):
        pool.submit([], RATE)


# --- the command line


def write_inputs(folder):
    (folder / "sub").mkdir(parents=True)
    soundfile.write(folder / "a.wav", tone(440, RATE), RATE, subtype="FLOAT")
    soundfile.write(folder / "sub" / "b.wav", noise(8000, channels=2, seed=4), RATE, subtype="FLOAT")
    return folder


def test_a_folder_run_writes_its_copies_and_a_manifest_that_replays_them(tmp_path, noise_folder, capsys):
    source = write_inputs(tmp_path / "in")
    recipe = full_recipe(noise_folder, seed=3)
    (tmp_path / "r.json").write_text(recipe.to_json())
    status = main(["augment", str(source), str(tmp_path / "out"), "--recipe", str(tmp_path / "r.json"),
                   "--copies", "3", "-r", "--jobs", "2", "--seed", "8"])
    assert status == 0, capsys.readouterr().err
    lines = [json.loads(line) for line in (tmp_path / "out" / "manifest.jsonl").read_text().splitlines()]
    assert [(line["source"], line["output"]) for line in lines] == [
        ("a.wav", "a_0.wav"), ("a.wav", "a_1.wav"), ("a.wav", "a_2.wav"),
        ("sub/b.wav", "sub/b_0.wav"), ("sub/b.wav", "sub/b_1.wav"), ("sub/b.wav", "sub/b_2.wav")]
    recipe.seed = 8
    for line in lines:
        assert line["seed"] == copy_seed(line["source"], line["copy"]) and line["recipe_seed"] == 8
        clip = soundfile.read(source / line["source"], dtype="float32", always_2d=True)[0]
        written = soundfile.read(tmp_path / "out" / line["output"], dtype="float32", always_2d=True)[0]
        assert len(written) == line["frames"]
        assert np.array_equal(written, recipe.replay(line, clip, RATE))
        assert np.array_equal(written, recipe(clip, RATE, seed=line["seed"]))
    # One job at a time, the files listed in another order: the same copies.
    status = main(["augment", str(source), str(tmp_path / "again"), "--recipe", str(tmp_path / "r.json"),
                   "--copies", "3", "-r", "--seed", "8"])
    assert status == 0
    assert (tmp_path / "again" / "manifest.jsonl").read_text() == (tmp_path / "out" / "manifest.jsonl").read_text()
    for line in lines:
        assert np.array_equal(soundfile.read(tmp_path / "again" / line["output"])[0],
                              soundfile.read(tmp_path / "out" / line["output"])[0])


@pytest.mark.parametrize(("recipe", "named"), [
    ({"compose": [{"type": "lowpass", "frequncy_hz": 100}]}, ["compose[0]", "'frequncy_hz'"]),
    # Mistakes that show only at one of the inputs' rates, here the 8 kHz file's, listed last.
    ({"compose": [{"type": "lowpass", "frequency_hz": {"uniform": [2000, 5000]}}]},
     ["r.json.compose[0]: lowpass: 'frequency_hz'", "above 0.499 x 8000 Hz"]),
    ({"compose": [{"type": "time_mask", "length_ms": 1e308}]}, ["'length_ms'", "frames at 8000 Hz"]),
    ({"compose": [{"type": "gain"}, {"type": "background_noise", "folder": "no-such-noises"}]},
     ["r.json.compose[1]: background_noise: folder", "no-such-noises", "does not exist"]),
    ("[" * 100000, ["r.json: lists and objects nested more than 256 deep"]),
])
def test_a_recipe_with_a_mistake_stops_the_run_in_one_line_before_anything_is_written(tmp_path, capsys, monkeypatch,
                                                                                     recipe, named):
    source = write_inputs(tmp_path / "in")
    soundfile.write(source / "z.wav", tone(440, 8000), 8000)
    monkeypatch.chdir(tmp_path)
    Path("r.json").write_text(recipe if isinstance(recipe, str) else json.dumps(recipe))
    status = main(["augment", str(source), str(tmp_path / "out"), "--recipe", "r.json", "-r"])
    err = capsys.readouterr().err
    assert status == 1 and err.count("\n") == 1 and err.startswith("kemra: error: r.json"), err
    for fragment in named:
        assert fragment in err, err
    assert not (tmp_path / "out").exists()


# --- the data-loader adapter


class Clips:
    def __init__(self, count):
        self.clips = [noise(4000, seed=i) for i in range(count)]

    def __len__(self):
        return len(self.clips)

    def __getitem__(self, index):
        return self.clips[index], index % 3


def _read_items(args):
    dataset, indices = args
    return {i: dataset[i] for i in indices}


def test_the_dataset_gives_each_index_the_same_copy_in_any_worker_and_order_and_new_ones_each_epoch():
    recipe = Compose([Step("gain", db=uniform(-6, 6)), Step("time_mask", length_ms=uniform(10, 50))], seed=2)
    dataset = AugmentedDataset(Clips(8), recipe, RATE, seed=5, return_parameters=True)
    here = {i: dataset[i] for i in range(8)}
    assert len(dataset) == 8 and here[4][1] == 1 and here[4][2]["steps"][0]["type"] == "gain"
    with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        parts = list(pool.map(_read_items, [(dataset, [7, 5, 3, 1]), (dataset, [6, 4, 2, 0])]))
    there = {**parts[0], **parts[1]}
    for i in range(8):
        assert np.array_equal(here[i][0], there[i][0]) and here[i][1:] == there[i][1:]
    dataset.set_epoch(1)
    assert not np.array_equal(dataset[0][0], here[0][0])
    dataset.set_epoch(0)
    assert np.array_equal(dataset[0][0], here[0][0])


def test_seed_worker_seeds_the_global_generators_per_worker_from_the_loaders_seed(monkeypatch):
    monkeypatch.delitem(sys.modules, "torch.utils.data", raising=False)
    with pytest.raises(RuntimeError, match="DataLoader"):
        seed_worker(0)

    def draws(worker_id, seed=None):
        seed_worker(worker_id, seed)
        return random.random(), float(np.random.random())

    assert draws(0, 41) == draws(0, 41) and draws(0, 41) != draws(1, 41) and draws(0, 41) != draws(0, 42)
    # In a loader's worker the seed is the one torch gave that worker.
    loader = types.SimpleNamespace(get_worker_info=lambda: types.SimpleNamespace(seed=41, id=0))
    monkeypatch.setitem(sys.modules, "torch.utils.data", loader)
    assert draws(0) == draws(0, 41)


# --- on a cluster


def test_a_cluster_run_writes_the_copies_and_manifest_of_a_local_run(tmp_path, noise_folder, capsys, monkeypatch):
    pytest.importorskip("distributed")
    from test_batch_cluster import LocalCluster

    write_inputs(tmp_path / "in")
    # Paths relative to here; the workers run in a folder of their own.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "r.json").write_text(full_recipe("noises").to_json())
    (tmp_path / "cluster").mkdir()
    cluster = LocalCluster(tmp_path / "cluster")
    try:
        status = main(["augment", "in", "remote", "--recipe", "r.json", "-k", "2", "-r", "--scheduler", cluster.address])
    finally:
        cluster.stop()
    assert status == 0, capsys.readouterr().err
    assert main(["augment", "in", "local", "--recipe", "r.json", "-k", "2", "-r"]) == 0
    manifest = (tmp_path / "local" / "manifest.jsonl").read_text()
    assert manifest.count("\n") == 4 and (tmp_path / "remote" / "manifest.jsonl").read_text() == manifest
    for line in map(json.loads, manifest.splitlines()):
        assert np.array_equal(soundfile.read(tmp_path / "remote" / line["output"])[0],
                              soundfile.read(tmp_path / "local" / line["output"])[0])
