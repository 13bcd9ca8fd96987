# SPDX-License-Identifier: BSD-3-Clause
"""Feeding a recipe to PyTorch's data loaders, without importing torch.

`AugmentedDataset(dataset, recipe, sample_rate)` wraps any map-style dataset (anything with
`__len__` and `__getitem__`, whose items are a clip or a tuple starting with one) and augments
each item on the way out. The item's seed comes from the wrapper's seed, the epoch and the
item's index alone, never from which worker process draws it or in which order, so the same
epoch gives the same bits with 0, 1 or 8 workers; `set_epoch(n)` (before the loader's iterator is
made, as for a distributed sampler) gives each epoch fresh draws.

`seed_worker` is a `worker_init_fn` for the randomness that is not the recipe's: it seeds Python's
`random` and NumPy's global generator in each worker from the loader's own per-worker seed, so
that code in the wrapped dataset that draws from them neither repeats across workers (they are
forked with the same state) nor changes from run to run when the loader's generator is seeded.
"""

from __future__ import annotations

import random
import sys
from typing import Any

import numpy as np

from .recipe import Node

__all__ = ["AugmentedDataset", "item_seed", "seed_worker"]


def item_seed(seed: int, epoch: int, index: int) -> int:
    """The seed of item `index` in `epoch`: distinct for every (seed, epoch, index)."""
    words = np.random.SeedSequence([seed, epoch, index]).generate_state(2, np.uint64)
    return int(words[0]) >> 1


class AugmentedDataset:
    """A map-style dataset whose items (a clip, or a tuple whose first element is the clip) come
    out augmented by `recipe`; with `return_parameters=True` the record of what was applied comes
    too, as the item's last element."""

    def __init__(self, dataset: Any, recipe: Node, sample_rate: int, *, seed: int = 0,
                 return_parameters: bool = False) -> None:
        self.dataset, self.recipe, self.sample_rate = dataset, recipe, sample_rate
        self.seed, self.epoch, self.return_parameters = int(seed), 0, return_parameters

    def set_epoch(self, epoch: int) -> None:
        self.epoch = int(epoch)

    def __len__(self) -> int:
        return len(self.dataset)

    def __getitem__(self, index: int) -> Any:
        item = self.dataset[index]
        clip, rest = (item[0], tuple(item[1:])) if isinstance(item, tuple) else (item, ())
        out, record = self.recipe(clip, self.sample_rate, seed=item_seed(self.seed, self.epoch, int(index)),
                                  return_parameters=True)
        extra = (record,) if self.return_parameters else ()
        if not rest and not extra:
            return out
        return (out, *rest, *extra)


def seed_worker(worker_id: int, seed: int | None = None) -> None:
    """`DataLoader(..., worker_init_fn=seed_worker)`: seeds `random` and NumPy's global generator
    in this worker from `seed` or, when not given, from the seed torch gave the worker (which
    the loader draws from its `generator` for every epoch, and adds the worker's id to)."""
    if seed is None:
        data = sys.modules.get("torch.utils.data")  # loaded in any process a loader started
        info = data.get_worker_info() if data is not None else None
        if info is None:
            raise RuntimeError("seed_worker runs in a worker of a torch DataLoader, or is given a seed")
        seed = int(info.seed)
    random.seed(seed)
    np.random.seed(np.random.SeedSequence([seed, worker_id]).generate_state(1)[0])
