# SPDX-License-Identifier: BSD-3-Clause
"""Native DSP core for Kemra."""

from typing import Any, SupportsIndex

import numpy as np
import numpy.typing as npt

# `specs` is list[Any] rather than a list of a dict type: list is invariant, so any narrower
# element type would refuse a user's list[dict[str, float]] or list[dict[str, object]]. Each
# element is read as a dict (anything dict() accepts) with a "type" and numeric parameters.
def process_pipeline(
    input: npt.ArrayLike,
    sample_rate: SupportsIndex,
    specs: list[Any],
    block_size: SupportsIndex = 2048,
    workers: SupportsIndex = 1,
) -> npt.NDArray[np.float32]: ...
