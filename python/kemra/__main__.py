# SPDX-License-Identifier: BSD-3-Clause
from .cli import run

run()
