# SPDX-License-Identifier: BSD-3-Clause
"""The augmentation steps beyond filters and folders: coloured noise, shift, reverse, gain
transition, clipping, aliasing, band stop and codec round trips. Each draws and applies, replays
its record to the same bits, gives the same bits for the same seed (in a call and in `map`), and
does what it says."""

import json

import numpy as np
import pytest

from kemra.augment import Compose, RecipeError, Step, choice, from_dict, log_uniform, uniform
from kemra.augment.recipe import _plan
from kemra.augment.steps import NOISE_EXPONENTS, Sources, air_attenuation_db, colored_noise

RATE = 16000


def noise(frames=RATE, channels=1, seed=0, level=0.2):
    return (np.random.default_rng(seed).standard_normal((frames, channels)) * level).astype(np.float32)


def tone(hz, frames=RATE, level=0.5, rate=RATE):
    return (level * np.sin(2 * np.pi * hz * np.arange(frames) / rate)).astype(np.float32)[:, None]


def run(step, audio, seed=0, rate=RATE):
    out, record = Compose([step], seed=5)(audio, rate, seed=seed, return_parameters=True)
    return out, record["steps"][0]


def level_db(x):
    return 10 * np.log10(np.mean(np.square(x, dtype=np.float64)))


def peak_hz(x, rate=RATE):
    spectrum = np.abs(np.fft.rfft(x[:, 0] * np.hanning(len(x))))
    return np.argmax(spectrum) * rate / len(x)


# Every new step with a drawn range, and whether `map` runs it in the core (its plan path).
CASES = [
    (Step("color_noise", color=choice(list(NOISE_EXPONENTS)), snr_db=uniform(0, 30)), True),
    (Step("color_noise", color="pink", snr_db=uniform(0, 30), measure="loudness"), False),
    (Step("shift", fraction=uniform(-1, 1), wrap=choice([0, 1])), False),
    (Step("reverse"), False),
    (Step("gain_transition", start_db=uniform(-24, 6), end_db=uniform(-24, 6), length_ms=uniform(10, 900)), False),
    (Step("clipping_distortion", percentile=uniform(0, 40)), False),
    (Step("aliasing", rate_hz=uniform(2000, 12000)), False),
    (Step("band_stop", frequency_hz=log_uniform(100, 6000), bandwidth_fraction=uniform(0.1, 1.5),
          stages=uniform(1, 3)), True),
    (Step("codec", codec=choice(["mp3", "vorbis", "opus"]), compression=uniform(0, 0.99)), False),
    (Step("air_absorption", distance_m=uniform(10, 500), temperature_c=uniform(0, 30), humidity=uniform(20, 90)),
     True),
]


@pytest.mark.parametrize("channels", [1, 2])
@pytest.mark.parametrize(("step", "planned"), CASES, ids=[f"{s.type}-{i}" for i, (s, _) in enumerate(CASES)])
def test_each_step_replays_its_record_and_gives_the_same_bits_for_the_same_seed(step, planned, channels):
    recipe = Compose([step, Step("gain", db=uniform(-3, 0))], seed=3)
    clip = noise(RATE, channels, seed=channels)
    outs = []
    for seed in range(3):
        out, record = recipe(clip, RATE, seed=seed, return_parameters=True)
        assert out.shape == clip.shape and out.dtype == np.float32 and np.all(np.isfinite(out))
        assert not np.array_equal(out, clip)
        record = json.loads(json.dumps(record))
        assert np.array_equal(recipe.replay(record, clip, RATE), out)
        assert np.array_equal(recipe(clip, RATE, seed=seed), out)
        assert (_plan(record["steps"], clip.shape, RATE, Sources()) is not None) == planned
        outs.append(out)
    mapped = recipe.map([clip] * 3, RATE, seeds=range(3), workers=2)
    assert all(np.array_equal(a, b) for a, b in zip(mapped, outs, strict=True))
    if step.type != "reverse":  # the one step with nothing to draw
        assert not np.array_equal(outs[0], outs[1])


@pytest.mark.parametrize("color", list(NOISE_EXPONENTS))
def test_coloured_noise_has_its_colours_slope_and_is_made_from_its_seed_alone(color):
    made = colored_noise(color, 1 << 17, 2, seed=4)
    assert made.dtype == np.float32 and made.shape == (1 << 17, 2)
    assert np.sqrt(np.mean(np.square(made, dtype=np.float64))) == pytest.approx(1.0, rel=1e-4)
    assert np.array_equal(made, colored_noise(color, 1 << 17, 2, seed=4))
    assert not np.allclose(made[:, 0], made[:, 1])  # each channel its own noise
    power = np.abs(np.fft.rfft(made[:, 0].astype(np.float64))) ** 2
    bins = np.arange(16, len(power))
    slope = np.polyfit(np.log2(bins), 10 * np.log10(power[bins]), 1)[0]  # dB an octave
    assert slope == pytest.approx(3.0103 * NOISE_EXPONENTS[color], abs=0.25)


@pytest.mark.parametrize(("snr", "measure"), [(-10.0, "rms"), (6.0, "rms"), (25.0, "rms"), (12.0, "loudness")])
def test_coloured_noise_is_added_at_the_snr_drawn(snr, measure):
    clip = tone(440, 2 * RATE)
    out, record = run(Step("color_noise", color="brown", snr_db=snr, measure=measure), clip)
    added = out.astype(np.float64) - clip
    if measure == "rms":
        assert level_db(clip) - level_db(added) == pytest.approx(snr, abs=0.01)
    else:
        from kemra.levels.meters import measure as meter

        got = meter(clip, RATE).integrated_lufs - meter(added.astype(np.float32), RATE).integrated_lufs
        assert got == pytest.approx(snr, abs=0.05)
    # The noise is the colour's noise of the recorded seed, scaled.
    made = colored_noise("brown", len(clip), 1, record["seed"]).astype(np.float64)
    assert np.corrcoef(made[:, 0], added[:, 0])[0, 1] > 0.9999


@pytest.mark.parametrize(("fraction", "wrap"), [(0.25, 1), (-0.4, 1), (0.25, 0), (-0.4, 0), (1.0, 0), (0.0, 0)])
def test_shift_moves_by_the_share_asked_wrapping_or_filling_with_silence(fraction, wrap):
    clip = noise(1001, 2)
    out, record = run(Step("shift", fraction=fraction, wrap=wrap), clip)
    moved = record["shift_frames"]
    assert moved == round(fraction * 1001)
    if wrap:
        assert np.array_equal(out, np.roll(clip, moved, axis=0))
    else:
        expected = np.zeros_like(clip)
        if moved >= 0:
            expected[moved:] = clip[:1001 - moved]
        else:
            expected[:moved] = clip[-moved:]
        assert np.array_equal(out, expected)


def test_reverse_plays_the_clip_backwards_and_twice_gives_it_back():
    clip = noise(777, 2)
    once, _ = run(Step("reverse"), clip)
    assert np.array_equal(once, clip[::-1])
    assert np.array_equal(Compose([Step("reverse"), Step("reverse")])(clip, RATE), clip)


def test_a_gain_transition_holds_the_first_gain_fades_straight_in_db_and_holds_the_second():
    clip = np.ones((RATE, 1), dtype=np.float32)
    out, record = run(Step("gain_transition", start_db=-20.0, end_db=6.0, length_ms=250.0), clip, seed=2)
    start, length = record["start_frame"], record["frames"]
    assert length == 4000 and 0 <= start <= RATE - length
    db = 20 * np.log10(out[:, 0].astype(np.float64))
    assert np.allclose(db[:start], -20.0, atol=1e-4) and np.allclose(db[start + length:], 6.0, atol=1e-4)
    steps = np.diff(db[start - 1:start + length + 1])
    assert np.allclose(steps, 26.0 / (length + 1), atol=1e-3)


@pytest.mark.parametrize("percentile", [1.0, 20.0, 60.0])
def test_clipping_cuts_the_share_of_samples_asked_at_one_magnitude(percentile):
    clip = noise(RATE, 2, seed=3)
    out, _ = run(Step("clipping_distortion", percentile=percentile), clip)
    ceiling = np.abs(out).max()
    clipped = np.mean(np.abs(out) == ceiling)
    assert clipped == pytest.approx(percentile / 100, abs=0.002)
    kept = np.abs(clip) < ceiling
    assert np.array_equal(out[kept], clip[kept])


@pytest.mark.parametrize(("hz", "rate_hz", "folded_hz"), [(5000, 6000, 1000), (3000, 4000, 1000), (1000, 8000, 1000)])
def test_aliasing_folds_what_lies_above_half_the_rate(hz, rate_hz, folded_hz):
    out, _ = run(Step("aliasing", rate_hz=float(rate_hz)), tone(hz))
    assert peak_hz(out) == pytest.approx(folded_hz, abs=2)


def test_band_stop_cuts_its_band_and_keeps_the_rest():
    recipe = Compose([Step("band_stop", frequency_hz=1000.0, bandwidth_fraction=0.2, stages=2)])
    middle, far = recipe(tone(1000), RATE), recipe(tone(4000), RATE)
    assert level_db(tone(1000)[4000:]) - level_db(middle[4000:]) > 40
    assert abs(level_db(tone(4000)[4000:]) - level_db(far[4000:])) < 0.5


@pytest.mark.parametrize("codec", ["mp3", "vorbis", "opus"])
def test_a_codec_round_trip_keeps_the_sound_and_the_length_but_not_the_bits(codec):
    clip = np.concatenate([tone(300, 8000), tone(700, 8003)])
    coarse, _ = run(Step("codec", codec=codec, compression=0.99), clip)
    fine, _ = run(Step("codec", codec=codec, compression=0.0), clip)
    assert coarse.shape == fine.shape == clip.shape
    assert not np.array_equal(coarse, clip)
    # Aligned with the clip (the decoder drops the encoder's delay), close at the highest bit rate
    # and further off at the lowest.
    assert level_db(fine - clip) < level_db(clip) - 25
    assert level_db(coarse - clip) > level_db(fine - clip) + 10


def test_a_codec_at_a_rate_it_does_not_take_is_refused_naming_it_before_any_clip():
    recipe = Compose([Step("codec", codec=choice(["vorbis", "opus"]))])
    recipe.check(48000)
    with pytest.raises(RecipeError, match=r"recipe.compose\[0\]: codec: opus takes only .* not 44100 Hz"):
        recipe.check(44100)  # Vorbis could run at 44.1 kHz, Opus cannot
    with pytest.raises(RecipeError, match="steps\\[0\\]: codec: mp3 takes only .* not 7000 Hz"):
        recipe.replay([{"type": "codec", "codec": "mp3", "compression": 0.5}], tone(440, 700, rate=7000), 7000)


@pytest.mark.parametrize(("data", "named"), [
    ({"type": "color_noise", "color": "grey"}, ["'grey' is not one of", "white, pink, brown, blue, violet"]),
    ({"type": "shift", "fraction": 1.5}, ["'fraction'", "-1 to 1"]),
    ({"type": "band_stop", "frequency_hz": {"log_uniform": [100, 9000]}}, []),  # checked at a rate, below
    ({"type": "codec", "codec": "aac"}, ["'aac' is not one of", "mp3, vorbis, opus"]),
    ({"type": "codec", "compression": 1.0}, ["'compression'", "0 to 0.99"]),
    ({"type": "gain_transition", "start_db": -200}, ["'start_db'", "-120 to 40"]),
])
def test_a_new_step_with_a_value_it_does_not_take_is_refused_naming_the_key(data, named):
    if not named:
        with pytest.raises(RecipeError, match="above 0.499 x 16000"):
            from_dict({"compose": [data]}).check(RATE)
        return
    with pytest.raises(RecipeError) as caught:
        from_dict({"compose": [data]})
    assert all(part in str(caught.value) for part in named), str(caught.value)


@pytest.mark.parametrize(("step", "missing"), [
    ({"type": "color_noise", "color": "pink", "snr_db": 3.0, "measure": "rms"}, "'seed' is missing"),
    ({"type": "shift", "fraction": 0.5, "wrap": 1}, "'shift_frames' is missing"),
    ({"type": "gain_transition", "start_db": 0.0, "end_db": 0.0, "length_ms": 5.0, "frames": 80}, "'start_frame'"),
    ({"type": "shift", "fraction": 0.5, "wrap": 1, "shift_frames": 7999}, "'shift_frames' 7999 is not 8000"),
])
def test_a_replayed_record_without_what_the_draw_added_or_with_another_is_refused(step, missing):
    with pytest.raises(RecipeError, match=missing):
        Compose([]).replay([step], noise(), RATE)


@pytest.mark.parametrize(("hz", "db_a_km"), [(1000, 4.66), (4000, 29.7), (8000, 105.0)])
def test_the_air_attenuates_as_the_standard_atmosphere_at_20_c_and_half_humidity(hz, db_a_km):
    assert 1000 * air_attenuation_db(hz, 20.0, 50.0) == pytest.approx(db_a_km, rel=0.01)


@pytest.mark.parametrize(("distance", "temperature", "humidity"), [(100.0, 20.0, 50.0), (400.0, 5.0, 20.0)])
def test_air_absorption_takes_the_airs_attenuation_off_each_frequency_without_a_delay(distance, temperature,
                                                                                       humidity):
    step = Step("air_absorption", distance_m=distance, temperature_c=temperature, humidity=humidity)
    for hz in (200, 2000, 6000, 7500):
        out, _ = run(step, tone(hz))
        lost = level_db(tone(hz)[4000:]) - level_db(out[4000:])
        assert lost == pytest.approx(distance * air_attenuation_db(hz, temperature, humidity), abs=0.02)
    click = np.zeros((RATE, 1), dtype=np.float32)
    click[1000] = 1.0
    out, _ = run(step, click)
    # Minimum phase: the response starts at the click and peaks within a few frames of it (a
    # filter of linear phase would peak 512 frames later); before it, only the rounding of the
    # core's transforms.
    assert 1000 <= np.argmax(np.abs(out[:, 0])) <= 1008
    assert np.sum(np.square(out[:1000], dtype=np.float64)) < 1e-9 * np.sum(np.square(out, dtype=np.float64))
