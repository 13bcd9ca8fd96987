# SPDX-License-Identifier: BSD-3-Clause
"""Typed effects: a class per type of the reference table, made from it; the objects round-trip
through dicts, repr and pickle, and give the core the bits their dicts give; the stub file is the
one the table writes."""

import importlib.util
import inspect
import pickle
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _kemra_core
import kemra
import kemra.effects
from kemra.augment import Compose, Step, log_uniform
from kemra.chains.effects import Effect, class_name, effect_classes
from kemra.chains.reference import EFFECTS
from kemra.cli.main import main

ROOT = Path(__file__).resolve().parent.parent
SR = 48000
NAMES = list(EFFECTS)
# A short decaying response, for the one type that takes samples.
RESPONSE = (np.exp(-np.arange(64, dtype=np.float32) / 8.0) * np.float32(0.5)).astype(np.float32)


def _changed(name, samples="array"):
    """Values other than the defaults for every key the type uses, as a user would write them."""
    values = {}
    for p in EFFECTS[name].params:
        if not p.used:
            continue
        if p.samples:
            if samples == "array":
                values[p.key], values[f"{p.key}_rate"] = RESPONSE, SR
            else:
                values[p.key] = samples
        elif p.integer:
            values[p.key] = int(p.default) + 1 if p.maximum is None or p.default + 1 <= p.maximum else int(p.default) - 1
        else:
            values[p.key] = p.default * 0.75 + 0.1
    return values


@pytest.fixture(scope="module")
def audio():
    rng = np.random.default_rng(99)
    return (rng.uniform(-1.0, 1.0, (1500, 2)) * 0.3).astype(np.float32)


@pytest.mark.parametrize("name", NAMES)
def test_each_type_has_a_class_made_from_its_entry(name, capsys):
    entry = EFFECTS[name]
    cls = effect_classes()[name]
    assert cls.__name__ == class_name(name) and getattr(kemra.effects, cls.__name__) is cls
    assert cls.type == name and issubclass(cls, Effect) and cls.__module__ == "kemra.chains.effects"
    # Keyword-only arguments: the keys the type uses, with the table's defaults and kinds.
    used = [p for p in entry.params if p.used]
    parameters = inspect.signature(cls).parameters
    expected = [p.key for p in used] + [f"{p.key}_rate" for p in used if p.samples]
    assert sorted(parameters) == sorted(expected)
    assert all(q.kind is inspect.Parameter.KEYWORD_ONLY for q in parameters.values())
    made = cls()
    for p in used:
        value = getattr(made, p.key)
        assert value == p.default and type(value) is (int if p.integer else float), p.key
        assert parameters[p.key].default == p.default
    # The docstring starts with what `kemra effects NAME` prints.
    assert main(["effects", name]) == 0
    assert inspect.getdoc(cls).startswith(capsys.readouterr().out.rstrip("\n"))
    for p in entry.params:
        if not p.used:
            assert p.key in cls.__doc__.rsplit("Not offered here", 1)[1]


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("values", ["defaults", "changed"])
def test_dict_repr_and_pickle_round_trip(name, values):
    cls = effect_classes()[name]
    given = {} if values == "defaults" else _changed(name, samples="room.wav")
    effect = cls(**given)
    spec = effect.to_dict()
    # Every key the type uses is written out; defaults=False keeps only what differs.
    assert list(spec) == ["type", *(k for k in cls._defaults if spec.get(k) is not None)]
    assert spec == dict(effect) and len(effect) == len(spec) and effect["type"] == name
    assert effect.to_dict(defaults=False) == {"type": name, **given}
    namespace = {}
    exec("from kemra.effects import *", namespace)
    for again in (cls.from_dict(spec), Effect.from_dict(spec), Effect.from_dict(effect.to_dict(defaults=False)),
                  eval(repr(effect), namespace), pickle.loads(pickle.dumps(effect))):
        assert type(again) is cls and again == effect and hash(again) == hash(effect)
    assert repr(effect) == f"{cls.__name__}({', '.join(f'{k}={v!r}' for k, v in given.items())})"


@pytest.mark.parametrize("name", NAMES)
def test_an_effect_gives_the_bits_of_its_dict(name, audio):
    cls = effect_classes()[name]
    for given in ({}, _changed(name)):
        effect = cls(**given)
        by_hand = {"type": name, **given}  # only the keys given: the core's defaults for the rest
        expected = _kemra_core.process_pipeline(audio, SR, [by_hand], block_size=256).tobytes()
        for chain in ([effect], [effect.to_dict()], [Effect.from_dict(by_hand).to_dict()]):
            assert _kemra_core.process_pipeline(audio, SR, chain, block_size=256).tobytes() == expected
        assert kemra.process(audio, SR, [effect], block_size=256).tobytes() == expected


@pytest.mark.parametrize(("make", "error", "words"), [
    (lambda: kemra.effects.Reverb(decai_s=2.0), TypeError, "did you mean 'decay_s'?"),
    (lambda: kemra.effects.Gain(gain=2.0), TypeError, "its keys: db"),
    (lambda: kemra.effects.Lowpass(gain_db=3.0), TypeError, "has no effect on lowpass"),
    (lambda: kemra.effects.Vibrato(mix=0.5), TypeError, "has no effect on vibrato"),
    (lambda: kemra.effects.Invert(db=1.0), TypeError, "its keys: none"),
    (lambda: kemra.effects.Phaser(stages=2.0), TypeError, "'stages' must be a whole number (int)"),
    (lambda: kemra.effects.Phaser(stages=True), TypeError, "'stages' must be a whole number (int)"),
    (lambda: kemra.effects.Gain(db="-6"), TypeError, "'db' must be a number (float)"),
    (lambda: kemra.effects.Gain(db=None), TypeError, "'db' must be a number (float)"),
    (lambda: kemra.effects.Gain(db=10**400), ValueError, "too large for a float"),
    (lambda: kemra.effects.Convolution(impulse_response=b"ir.wav"), TypeError, "got bytes"),
    (lambda: kemra.effects.Convolution(impulse_response_rate=44100.0), TypeError, "must be a whole number"),
    (lambda: Effect(), TypeError, "Effect.from_dict"),
    (lambda: Effect.from_dict({"type": "reverbb"}), ValueError, "did you mean 'reverb'?"),
    (lambda: Effect.from_dict({"decay_s": 2.0}), ValueError, "needs a \"type\""),
    (lambda: Effect.from_dict([("type", "gain")]), TypeError, "mapping"),
    (lambda: kemra.effects.Reverb.from_dict({"type": "gain"}), ValueError, "spec of type 'gain'"),
])
def test_wrong_arguments_are_refused_in_words(make, error, words):
    with pytest.raises(error) as refused:
        make()
    assert words in str(refused.value)


def test_an_effect_is_an_immutable_value():
    E = kemra.effects
    assert E.Reverb() == E.Reverb(decay_s=1.5) and E.Reverb() != E.Reverb(decay_s=1.6)
    assert E.Gain(db=3) == E.Gain(db=3.0) and type(E.Gain(db=np.float32(3)).db) is float
    assert E.Phaser(stages=np.int64(3)).stages == 3 and type(E.Phaser(stages=np.int64(3)).stages) is int
    assert E.Gain() != {"type": "gain", "db": 0.0} and E.Gain() != E.Clip()
    assert len({E.Gain(db=1), E.Gain(db=1.0), E.Gain(db=2)}) == 2
    # NaN is one value, and shown so that it evaluates again.
    nan = E.Gain(db=float("nan"))
    assert nan == E.Gain(db=float("nan")) and hash(nan) == hash(E.Gain(db=float("nan")))
    assert repr(nan) == "Gain(db=float('nan'))" and repr(E.Gain(db=-float("inf"))) == "Gain(db=-float('inf'))"
    with pytest.raises(AttributeError, match="immutable"):
        nan.db = 1.0
    with pytest.raises(AttributeError):
        E.Gain().anything = 1
    # An array is copied and read-only: the caller's later changes do not reach the effect.
    response = RESPONSE.copy()
    effect = E.Convolution(impulse_response=response, impulse_response_rate=SR)
    response[0] = 9.0
    assert effect.impulse_response[0] == RESPONSE[0] and not effect.impulse_response.flags.writeable
    assert effect == E.Convolution(impulse_response=RESPONSE, impulse_response_rate=SR)
    assert effect != E.Convolution(impulse_response=response, impulse_response_rate=SR)
    assert hash(effect) == hash(pickle.loads(pickle.dumps(effect)))
    # A list of samples becomes a float32 array; a path a str.
    assert E.Convolution(impulse_response=[1.0, 0.5]).impulse_response.dtype == np.float32
    assert E.Convolution(impulse_response=Path("ir.wav")).impulse_response == "ir.wav"


def test_a_typed_effect_is_a_fixed_step_of_a_recipe(audio):
    E = kemra.effects
    typed = Compose([E.Reverb(decay_s=2.0), Step(E.Lowpass(q=0.9), p=0.5, frequency_hz=log_uniform(500, 4000))],
                    seed=3)
    written = Compose([Step("reverb", decay_s=2.0), Step("lowpass", p=0.5, q=0.9,
                                                         frequency_hz=log_uniform(500, 4000))], seed=3)
    assert typed.to_json() == written.to_json()
    for seed in range(4):
        assert typed(audio, SR, seed=seed).tobytes() == written(audio, SR, seed=seed).tobytes()
    from kemra.augment import RecipeError, from_dict

    assert from_dict([E.Gain(db=-3.0)]).to_json() == from_dict([{"type": "gain", "db": -3.0}]).to_json()
    with pytest.raises(RecipeError, match="array of samples"):
        Compose([E.Convolution(impulse_response=RESPONSE)])


def test_the_stub_file_is_the_one_the_table_writes():
    spec = importlib.util.spec_from_file_location("make_stubs", ROOT / "scripts" / "make_stubs.py")
    make_stubs = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(make_stubs)
    text = make_stubs.stub_text()
    assert (ROOT / "python" / "kemra" / "chains" / "effects.pyi").read_text() == text
    for cls in effect_classes().values():
        assert f"\nclass {cls.__name__}(Effect):\n" in text


def test_the_face_names_them_and_importing_them_loads_no_numpy():
    for name in ("effects", "Effect", "process", "load", "save"):
        assert name in dir(kemra) and name in kemra.__all__
    assert kemra.effects.Reverb is effect_classes()["reverb"] and kemra.Effect is Effect
    code = ("import sys, kemra; from kemra.effects import *; r = Reverb(decay_s=2.0); "
            "print('numpy' in sys.modules, kemra.effects.Reverb(decay_s=2.0) == r)")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and done.stdout.split() == ["False", "True"], done.stderr
