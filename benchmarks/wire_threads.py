#!/usr/bin/env python3
"""Two threads decoding at once against one: large messages are decoded (and written) with the
interpreter lock released, so threads that decode share the machine's cores.

    python3 benchmarks/wire_threads.py             # 200 decodes per thread, best of 5
    python3 benchmarks/wire_threads.py --decodes 50
    python3 benchmarks/wire_threads.py --keep      # the outcomes kept, freed after the timing

The message: wire_speed.py's record (`PollOutcome.final_` with a 4 KiB assembly and a score of
5,000 rows of 20 floats), encoded once. One thread decodes it N times; then two threads decode it
N times each, started together. The throughput ratio is decodes per second with two threads over
decodes per second with one (2 at most, on two free cores). Each decode's outcome is dropped when
the next one is made, and freeing its rows runs with the lock held; with `--keep` each thread
keeps its outcomes until the timing ends, which measures the decodes alone. Runs against the
installed module.
"""

import argparse
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import vanzel_plugin_wire as wire  # noqa: E402
from wire_speed import data, module_outcome  # noqa: E402


def run(threads: int, decodes: int, message: bytes, keep: bool) -> float:
    """Seconds for `threads` threads to decode `message` `decodes` times each."""
    start_line = threading.Barrier(threads + 1)
    kept: list = []

    def work() -> None:
        mine = []
        start_line.wait()
        for _ in range(decodes):
            outcome = wire.decode_poll_outcome(message)
            if keep:
                mine.append(outcome)
        kept.append(mine)

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for worker in workers:
        worker.start()
    start_line.wait()
    start = time.perf_counter()
    for worker in workers:
        worker.join()
    elapsed = time.perf_counter() - start
    kept.clear()
    return elapsed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--decodes", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--keep", action="store_true", help="keep the outcomes until the timing ends")
    arguments = parser.parse_args()
    message = wire.encode(module_outcome(data()))
    print(f"Python {sys.version.split()[0]}, message of {len(message):,} bytes, {arguments.decodes} decodes per thread"
          + (", outcomes kept" if arguments.keep else ""))
    one = min(run(1, arguments.decodes, message, arguments.keep) for _ in range(arguments.repeat))
    two = min(run(2, arguments.decodes, message, arguments.keep) for _ in range(arguments.repeat))
    per_decode = one / arguments.decodes
    print(f"one thread:  {one * 1e3:8.1f} ms ({per_decode * 1e6:.0f} us per decode)")
    print(f"two threads: {two * 1e3:8.1f} ms")
    print(f"throughput ratio (two over one): {2 * one / two:.2f}")


if __name__ == "__main__":
    main()
