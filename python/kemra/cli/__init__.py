# SPDX-License-Identifier: BSD-3-Clause
"""The command line: every argparse face (`process`, `analyze`, `augment`, `effects`, `demo`) and
what it prints. The top layer: nothing in the package imports it. Its modules import the layers
below where a command first needs them, so that `kemra --help` loads no NumPy."""
