# SPDX-License-Identifier: BSD-3-Clause
"""Chains: the reference table of the effect types, checking a chain, impulse responses, and the
streamed chain (`Chain`). Built on `kemra.audio` (impulse responses are files)."""
