# SPDX-License-Identifier: BSD-3-Clause
"""The package's version, for the layers below the package's face (which re-exports it)."""

try:
    from ._version import __version__  # written when the package is built
except ImportError:  # imported from a source tree that was never built
    __version__ = "unknown"

__all__ = ["__version__"]
