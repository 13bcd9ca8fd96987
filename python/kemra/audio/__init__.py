# SPDX-License-Identifier: BSD-3-Clause
"""Audio files: reading, writing, decoding, encodings, channel counts, sample rates, pitch and tempo. The bottom
layer of the package over `kemra.errors`; nothing here knows of chains, levels or runs."""
