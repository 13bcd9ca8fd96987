# SPDX-License-Identifier: BSD-3-Clause
"""Levels: meters (peak, true peak, RMS, loudness), landing a loudness through a chain, and the
analysis of files against delivery targets. Built on `kemra.audio`."""
