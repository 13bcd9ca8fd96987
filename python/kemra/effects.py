# SPDX-License-Identifier: BSD-3-Clause
"""The typed effects, one class per effect type (`from kemra.effects import Reverb`): see
`kemra.chains.effects`, where they are made from the reference table."""

from .chains.effects import *  # noqa: F403
from .chains.effects import __all__ as _ALL

__all__ = [name for name in _ALL if name not in ("class_name", "effect_classes")]
