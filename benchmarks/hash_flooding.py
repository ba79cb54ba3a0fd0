#!/usr/bin/env python3
"""Keys chosen to collide cost no more than random keys: the two paths where outside keys are
merged (an Error's `details` decoded from the wire, and `PollOutcome.error` given `str`-subclass
keys, which may spell one key twice), each with N colliding keys against N random keys.

    python3 benchmarks/hash_flooding.py            # N = 20,000; prints both times and ratios
    python3 benchmarks/hash_flooding.py --count 5000

The colliding keys are those of `colliding_keys.cpp` (all in bucket 0 of a libstdc++
`std::unordered_set` sized for N under the unseeded `std::hash<std::string_view>`: what an
index of outside keys would suffer), compiled with g++ and cached in `build/` by N. Random keys
have the same length distribution. Runs against the installed module.
"""

import argparse
import random
import subprocess
import sys
import time
from pathlib import Path

import vanzel_plugin_wire as wire
from vanzel_plugin_sdk import PollOutcome

HERE = Path(__file__).resolve().parent
BUILD = HERE / "build"


class Key(str):
    """A str subclass: the rule cannot assume that distinct keys spell distinct text."""


def colliding_keys(count: int) -> list:
    cached = BUILD / f"colliding_keys_{count}.txt"
    if not cached.exists():
        BUILD.mkdir(exist_ok=True)
        program = BUILD / "colliding_keys"
        subprocess.run(
            ["g++", "-O2", "-std=c++17", str(HERE / "colliding_keys.cpp"), "-o", str(program)],
            check=True,
            timeout=300,
        )
        with open(cached, "w") as out:
            subprocess.run([str(program), str(count)], stdout=out, check=True, timeout=3600)
    return cached.read_text().split()


def random_keys(like: list) -> list:
    rng = random.Random(7)
    keys = set()
    for key in like:
        while True:
            candidate = "k" + "".join(rng.choice("0123456789abcdef") for _ in key[1:])
            if candidate not in keys:
                keys.add(candidate)
                break
    return list(keys)


def best_of(function, repeat: int = 5) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def measure(keys: list) -> tuple:
    message = wire.encode(PollOutcome.error("E", "m", {key: "v" for key in keys}))
    subclassed = {Key(key): "v" for key in keys}
    decoded = best_of(lambda: wire.decode_poll_outcome(message))
    built = best_of(lambda: PollOutcome.error("E", "m", subclassed))
    return len(message), decoded, built


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=20000)
    count = parser.parse_args().count
    colliding = colliding_keys(count)
    assert len(set(colliding)) == count
    print(f"Python {sys.version.split()[0]}, {count:,} keys")
    size, hostile_decode, hostile_build = measure(colliding)
    _, random_decode, random_build = measure(random_keys(colliding))
    print(f"Error message of {size:,} bytes")
    print("path                          colliding    random   ratio")
    for name, hostile, plain in (
        ("decode_poll_outcome", hostile_decode, random_decode),
        ("PollOutcome.error (str subclass)", hostile_build, random_build),
    ):
        print(f"{name:<32} {hostile * 1e3:8.2f} ms {plain * 1e3:8.2f} ms {hostile / plain:6.2f}")


if __name__ == "__main__":
    main()
