# SPDX-License-Identifier: BSD-3-Clause
"""Augmentation for machine learning: seeded random chains of effects, as data, reproducible everywhere.

```python
from kemra.augment import Compose, OneOf, Step, log_uniform, uniform

recipe = Compose([
    Step("highpass", p=0.5, frequency_hz=log_uniform(40, 400)),
    OneOf([Step("gain", db=uniform(-12, 6)), Step("polarity")]),
    Step("pitch_shift", p=0.3, semitones=uniform(-2, 2)),
], seed=1234)
out, record = recipe(audio, 16000, seed=7, return_parameters=True)
assert (recipe.replay(record, audio, 16000) == out).all()
```

`kemra.augment.recipe` holds the recipes, `kemra.augment.steps` the steps beyond the effect
types, `kemra.augment.folders` the folder runs (`kemra augment`) and `kemra.augment.loaders` the
adapter for PyTorch's data loaders. The names are loaded on first use, so that the command line
can register `kemra augment` without loading NumPy.
"""

from __future__ import annotations

# Imported where used: the names load on first use, so that naming the package loads no NumPy.

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from .loaders import AugmentedDataset, seed_worker
    from .recipe import (
        Compose,
        Distribution,
        Node,
        OneOf,
        SomeOf,
        Step,
        choice,
        fixed,
        from_dict,
        from_json,
        load,
        log_uniform,
        step_keys,
        uniform,
    )
    from .steps import STEPS, RecipeError

__all__ = ["Compose", "OneOf", "SomeOf", "Step", "Node", "Distribution", "fixed", "uniform", "log_uniform", "choice",
           "from_dict", "from_json", "load", "step_keys", "RecipeError", "STEPS", "AugmentedDataset", "seed_worker"]

_HOMES = {"AugmentedDataset": "loaders", "seed_worker": "loaders", "STEPS": "steps", "RecipeError": "steps"}


def __getattr__(name: str) -> Any:
    if name in __all__:
        import importlib

        return getattr(importlib.import_module(f".{_HOMES.get(name, 'recipe')}", __name__), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
