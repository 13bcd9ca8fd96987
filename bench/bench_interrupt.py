# SPDX-License-Identifier: BSD-3-Clause
"""How soon a call stops after SIGINT: the time from the signal to KeyboardInterrupt in Python.

Each case sends SIGINT to this process from a timer thread while the main thread is inside a long
call, five times, and prints the median and the worst latency. The aim is well under 0.2 s
whatever the chain, the block size or the worker count.
"""

import os
import signal
import statistics
import threading
import time

import numpy as np

import _kemra_core
from kemra import Chain
from kemra.chains.reference import EFFECTS
from timing import SR

ROUNDS = 5


def latency(call):
    sent = []

    def interrupt():
        time.sleep(0.3)
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Thread(target=interrupt)
    timer.start()
    try:
        call()
        result = float("nan")  # finished before the signal: the case is too short
    except KeyboardInterrupt:
        result = time.perf_counter() - sent[0]
    timer.join()
    return result


def main():
    # Started as a background job, Python inherits SIGINT ignored and installs no handler.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    music = np.random.default_rng(0).uniform(-0.5, 0.5, (SR * 60 * 5, 2)).astype(np.float32)
    tiny = np.zeros((16, 1), np.float32)
    every_type = [{"type": name} for name in EFFECTS]
    cases = [
        ("all types, 5 min stereo, workers=1", lambda: _kemra_core.process_pipeline(music, SR, every_type)),
        ("all types, 5 min stereo, workers=2", lambda: _kemra_core.process_pipeline(music, SR, every_type, workers=2)),
        ("all types, block_size=1", lambda: _kemra_core.process_pipeline(music, SR, every_type, block_size=1)),
        ("lowpass stages=2**26, 16 frames", lambda: _kemra_core.process_pipeline(tiny, SR, [{"type": "lowpass", "stages": 2**26}])),
        ("phaser stages=2**26, 16 frames", lambda: _kemra_core.process_pipeline(tiny, SR, [{"type": "phaser", "stages": 2**26}])),
        ("Chain.process, all types", lambda: Chain(every_type, SR, 2, workers=2).process(music)),
    ]
    print(f"SIGINT to KeyboardInterrupt, {ROUNDS} rounds each")
    for label, call in cases:
        times = [latency(call) for _ in range(ROUNDS)]
        print(f"{label:<40} median {statistics.median(times) * 1e3:7.1f} ms   worst {max(times) * 1e3:7.1f} ms")


if __name__ == "__main__":
    main()
