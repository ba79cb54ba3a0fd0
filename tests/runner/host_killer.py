"""A host that test_isolation.py ends: it makes a pool of two workers, has a stream in the
middle of a poll on one of them, prints the workers as JSON ``[[pid, start time], ...]`` and
then, as its argument says, waits to be killed (``wait``) or, once a line comes on its stdin,
exits without closing the pool (``exit``)."""

import json
import sys
import threading
import time

import runner_plugins
from vanzel_plugin_runner import Pool
from vanzel_plugin_sdk import DispatchContext, ResidueRef


def start_time(pid: int) -> str:
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[19]


def main() -> None:
    mode = sys.argv[1]
    pool = Pool(runner_plugins.PLUGINS, workers=2, start_timeout=120.0)
    context = DispatchContext(1, [ResidueRef(1, 41)], [ResidueRef(1, 41)])
    stream = pool.start("sleeper", context, {"seconds": "30"})
    threading.Thread(target=stream.poll, kwargs={"timeout": 60.0}, daemon=True).start()
    print(json.dumps([[pid, start_time(pid)] for pid in pool.worker_pids]), flush=True)
    if mode == "wait":
        time.sleep(120.0)
    else:
        sys.stdin.readline()  # then the interpreter's exit closes the pool


if __name__ == "__main__":
    main()
