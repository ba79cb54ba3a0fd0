#!/usr/bin/env python3
"""What a plugin stream costs when it runs in a worker process (vanzel_plugin_runner's pools).

    pip install '.[runner,dask]'                # grpcio, and Dask for the throughput peer
    python3 benchmarks/runner_speed.py          # every measure, with the ratios
    python3 benchmarks/runner_speed.py --only poll,final --rounds 5

Runs in the current interpreter against the installed modules; the workers run the same
interpreter. Each measure is taken `--rounds` times in turn with the others and the median is
given; every ratio compares figures of the same run.

- poll: one poll of an isolated stream whose plugin yields `PollOutcome.pending()` forever,
  against the floor, an empty round trip (`Ping`) on the same channel to the same worker, and
  against one poll of the same plugin in this process (`vanzel_plugin_runner.start`). Measured
  twice: through `WorkerClient` (the protocol alone) and through the pool's stream (what a host
  calls).
- final: a `final_` outcome of 5,000 rows x 20 terms and a 4 KiB assembly (built once in the
  worker) across the boundary, against a pickle round trip of the same outcome in this process
  (`pickle.loads(pickle.dumps(outcome, 5))`): as the first poll of a new stream (a StartStream
  and a Poll, what a one-shot stream costs a host), and as one poll of a stream that answers
  every poll with the same rows and assembly (a pending outcome: the same bytes but for the
  state's tag), the boundary's own cost; and grpcio alone answering as many bytes against an
  empty answer, without any serialisation (the transport's share).
- streams: many small streams (`--streams`, each three pending outcomes and a final one with a
  small score) over `--workers` workers, against the same plugin run to its end by as many Dask
  worker processes (`client.map` of a function that runs the stream in the worker, one thread per
  worker): streams per second.
- memory: a worker's resident set (VmRSS) after 1,000, then 10,000 streams run through it one
  after another (`--memory-streams`).
"""

from __future__ import annotations

import argparse
import logging
import os
import pickle
import platform
import shutil
import statistics
import sys
import time
from pathlib import Path
from typing import Callable, Dict, List

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import runner_bench_plugins as plugins  # noqa: E402

from vanzel_plugin_sdk import DispatchContext, ResidueRef  # noqa: E402

TARGETS = {"poll/floor": 1.5, "final/pickle": 3.0, "dask/pool": 1.0}


def context() -> DispatchContext:
    return DispatchContext(1, [ResidueRef(1, i) for i in range(3)], [ResidueRef(1, 1)])


def per_call(call: Callable[[], object], seconds: float) -> float:
    """Seconds per call: calls for about `seconds` after a short warm-up."""
    for _ in range(20):
        call()
    count, start = 0, time.perf_counter()
    while True:
        for _ in range(50):
            call()
        count += 50
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return elapsed / count


def pool_of(workers: int, **options: object):
    from vanzel_plugin_runner import Pool

    names = {
        "forever": "runner_bench_plugins:forever",
        "big_final": "runner_bench_plugins:big_final",
        "small": "runner_bench_plugins:small",
        "big_forever": "runner_bench_plugins:big_forever",
    }
    return Pool(names, workers=workers, paths=[str(HERE)], **options)


def measure_poll(sample: float) -> Dict[str, float]:
    from vanzel_plugin_runner import start
    from vanzel_plugin_runner._client import WorkerClient

    results = {}
    with pool_of(1) as pool:
        stream = pool.start("forever", context())
        stream.poll(timeout=30)
        client: WorkerClient = stream._worker.client  # the pool's own channel to that worker
        stream_id = stream.stream_id
        results["ping"] = per_call(lambda: client.ping(timeout=30), sample)
        results["client poll"] = per_call(lambda: client.poll(stream_id, timeout=30), sample)
        results["stream poll"] = per_call(lambda: stream.poll(timeout=30), sample)
        stream.close()
    local = start(plugins.forever, context())
    results["in-process poll"] = per_call(local.poll, sample)
    local.close()
    return results


def measure_final(sample: float) -> Dict[str, float]:
    import vanzel_plugin_wire  # noqa: F401  (registers pickling)

    results = {}
    outcome = plugins.final_outcome()
    results["pickle round trip"] = per_call(lambda: pickle.loads(pickle.dumps(outcome, 5)), sample)
    with pool_of(1, streams_per_worker=4) as pool:
        warm = pool.start("forever", context())
        warm.poll(timeout=30)
        client = warm._worker.client  # the pool's own channel to its worker
        ctx = context()

        def start_and_poll() -> object:
            # A stream whose first poll is the 5,000-row final outcome (built once per worker);
            # its start is a round trip of its own, counted in.
            return client.poll(client.start("big_final", ctx, {}, timeout=30), timeout=30)

        received = start_and_poll()
        assert received.kind == "final" and len(received.score.per_residue_terms) == plugins.ROWS
        results["isolated start+final"] = per_call(start_and_poll, sample)
        warm.close()
        # The same 5,000 rows on every poll of one stream: the poll alone, without a start.
        big = client.start("big_forever", ctx, {}, timeout=30)
        assert len(client.poll(big, timeout=30).score.per_residue_terms) == plugins.ROWS
        results["isolated poll of 5,000 rows"] = per_call(lambda: client.poll(big, timeout=30), sample)
        client.close_stream(big, timeout=30)
    return results


def measure_bare_grpc(sample: float, size: int) -> Dict[str, float]:
    """grpcio alone on a Unix socket: a unary call answering `size` bytes, and an empty one, with
    no serialisation (the transport's own share of a large outcome's poll)."""
    import tempfile
    from concurrent import futures

    import grpc

    payload = b"x" * size
    handler = grpc.method_handlers_generic_handler("bench.Bare", {
        "Big": grpc.unary_unary_rpc_method_handler(lambda request, context: payload),
        "Empty": grpc.unary_unary_rpc_method_handler(lambda request, context: b""),
    })  # fmt: skip
    folder = tempfile.mkdtemp()
    os.chmod(folder, 0o700)
    address = f"unix:{folder}/bare.sock"
    server = grpc.server(futures.ThreadPoolExecutor(4), handlers=[handler])
    server.add_insecure_port(address)
    server.start()
    try:
        with grpc.insecure_channel(address, options=[("grpc.max_receive_message_length", -1)]) as channel:
            big, empty = channel.unary_unary("/bench.Bare/Big"), channel.unary_unary("/bench.Bare/Empty")
            return {
                "bare gRPC, empty": per_call(lambda: empty(b"", timeout=30), sample),
                f"bare gRPC, {size:,} bytes": per_call(lambda: big(b"", timeout=30), sample),
            }
    finally:
        server.stop(None)
        shutil.rmtree(folder, ignore_errors=True)


def run_stream_in_dask(index: int) -> str:
    from vanzel_plugin_runner import start

    ctx = DispatchContext(1, [ResidueRef(1, index % 100)], [])
    stream = start(plugins.small, ctx)
    while True:
        outcome = stream.poll()
        if outcome.kind in ("final", "error", "cancelled"):
            return outcome.kind


def run_stream_in_pool(pool, index: int) -> str:
    """One small stream, as a host runs it: started, polled to its end, closed."""
    with pool.start("small", DispatchContext(1, [ResidueRef(1, index % 100)], [])) as stream:
        while True:
            outcome = stream.poll(timeout=60)
            if outcome.kind in ("final", "error", "cancelled"):
                return outcome.kind


def measure_streams(count: int, workers: int, per_worker: int = 4) -> Dict[str, float]:
    """Small streams a second: on a pool of `workers` processes running `per_worker` streams
    each, driven by as many host threads (a poll waits for its answer, so one thread per stream
    slot keeps every slot busy); then the same streams run whole as tasks of a Dask cluster of
    `workers` single-threaded processes."""
    from concurrent.futures import ThreadPoolExecutor

    results = {}
    with pool_of(workers, streams_per_worker=per_worker) as pool, ThreadPoolExecutor(workers * per_worker) as threads:
        warm = list(threads.map(lambda i: run_stream_in_pool(pool, i), range(workers * per_worker)))
        assert set(warm) == {"final"}, set(warm)
        begin = time.perf_counter()
        kinds = list(threads.map(lambda i: run_stream_in_pool(pool, i), range(count)))
        results["pool streams/s"] = len(kinds) / (time.perf_counter() - begin)
        assert set(kinds) == {"final"}, set(kinds)
    try:
        from dask.distributed import Client, LocalCluster
    except ImportError:
        return results
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        client.run(lambda: sys.path.insert(0, str(HERE)))
        client.gather(client.map(run_stream_in_dask, range(workers * 4), pure=False))
        begin = time.perf_counter()
        kinds = client.gather(client.map(run_stream_in_dask, range(count), pure=False))
        results["dask streams/s"] = len(kinds) / (time.perf_counter() - begin)
        assert set(kinds) == {"final"}, set(kinds)
        # A worker closing while its heartbeat to the scheduler is under way logs that heartbeat's
        # failure with a traceback: nothing of the measure.
        client.run(quiet_dask_logs)
        quiet_dask_logs()
    return results


def quiet_dask_logs() -> None:
    logging.getLogger("distributed").setLevel(logging.CRITICAL)


def resident_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for {pid}")


def measure_memory(total: int) -> Dict[str, float]:
    results = {}
    with pool_of(1) as pool:
        (pid,) = pool.worker_pids
        marks = {1000, total}
        for index in range(1, total + 1):
            with pool.start("small", context()) as stream:
                while stream.poll(timeout=60).kind not in ("final", "error", "cancelled"):
                    pass
            if index in marks:
                results[f"worker RSS after {index} streams (KiB)"] = resident_kib(pid)
        assert pool.worker_pids == [pid], "the worker was replaced during the run"
    return results


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", default="poll,final,streams,memory")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--sample", type=float, default=1.0, help="seconds per timed sample")
    parser.add_argument("--streams", type=int, default=2000)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--memory-streams", type=int, default=10000)
    args = parser.parse_args()
    chosen = args.only.split(",")
    print(f"Python {platform.python_version()} on {platform.machine()}, {os.cpu_count()} cores")
    runs: Dict[str, List[float]] = {}
    for _ in range(args.rounds):
        if "poll" in chosen:
            for k, v in measure_poll(args.sample).items():
                runs.setdefault(k, []).append(v)
        if "final" in chosen:
            for k, v in measure_final(args.sample).items():
                runs.setdefault(k, []).append(v)
            import vanzel_plugin_wire

            size = len(vanzel_plugin_wire.encode(plugins.final_outcome()))
            for k, v in measure_bare_grpc(args.sample, size).items():
                runs.setdefault(k, []).append(v)
        if "streams" in chosen:
            for k, v in measure_streams(args.streams, args.workers).items():
                runs.setdefault(k, []).append(v)
    median = {k: statistics.median(v) for k, v in runs.items()}
    for k, v in median.items():
        scale, unit = (1.0, "") if "/s" in k else (1e6, " us")
        each = ", ".join(f"{x * scale:.1f}" for x in runs[k])
        print(f"{k:>24}: {v * scale:12.1f}{unit}   (runs: {each})")
    if "ping" in median:
        print(f"poll/floor: client {median['client poll'] / median['ping']:.2f}x, "
              f"stream {median['stream poll'] / median['ping']:.2f}x (target <= {TARGETS['poll/floor']}); "
              f"stream poll / in-process poll: {median['stream poll'] / median['in-process poll']:.0f}x")
    if "pickle round trip" in median:
        pickled = median["pickle round trip"]
        print(f"5,000-row poll/pickle: {median['isolated poll of 5,000 rows'] / pickled:.2f}x, "
              f"start+final/pickle: {median['isolated start+final'] / pickled:.2f}x "
              f"(target <= {TARGETS['final/pickle']})")
    if "dask streams/s" in median:
        print(f"pool/dask throughput: {median['pool streams/s'] / median['dask streams/s']:.2f}x "
              f"(target >= {TARGETS['dask/pool']})")
    if "memory" in chosen:
        for k, v in measure_memory(args.memory_streams).items():
            print(f"{k}: {v}")


if __name__ == "__main__":
    main()
