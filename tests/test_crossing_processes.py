"""Records crossing processes by pickling: DispatchContexts sent to the workers of a process pool
(forked and spawned) and of a Dask cluster of worker processes, and the PollOutcomes that the
workers' plugin streams gave (with their ScoreReports) sent back, equal to a run in this process
field for field, every float bit for bit.

The workers import vanzel_plugin_sdk only (tests/crossing_workers.py); unpickling the first
context a spawned worker receives brings in vanzel_plugin_wire, whose reducers then pickle the
outcomes back. Every wait is bounded, and a pool whose worker hangs is killed."""

import contextlib
import logging
import multiprocessing
import os
import struct
from concurrent.futures import ProcessPoolExecutor

import pytest

import crossing_workers
import vanzel_plugin_wire as wire
from conftest import SANITIZED
from crossing_workers import run_stream, run_stream_reporting

# Seconds that any one result may take to come back, on a busy machine and a sanitized build too.
RESULT_TIMEOUT = 120
CONTEXTS = crossing_workers.contexts(60, seed=20240917)

# The pytest process may run threads (the loop of this module's Dask client, while it lives), and
# from 3.12 forking it warns that a thread's lock could be held in the child; the pool's children
# run only the worker functions, which take no lock of those threads. Only that warning is let by.
FORK_WITH_THREADS = "ignore:This process .* is multi-threaded, use of fork\\(\\) may lead to deadlocks:DeprecationWarning"


def bits(value):
    """`value` with every float replaced by its eight bytes: -0.0 and 0.0 differ, NaN equals NaN."""
    if isinstance(value, float):
        return struct.pack("<d", value)
    if isinstance(value, dict):
        return {key: bits(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [bits(item) for item in value]
    return value


def by_properties(outcome):
    """What a host reads from an outcome through its properties."""
    report = outcome.score
    score = None
    if report is not None:
        score = (
            report.term_names,
            report.whole_pose_terms,
            [(row.entity_id, row.residue_index, row.terms) for row in report.per_residue_terms],
            [(bonus.kind, bonus.value) for bonus in report.bonus_breakdown],
        )
    fields = (outcome.kind, outcome.assembly, outcome.progress, outcome.stage, score)
    return bits(fields + (outcome.error_code, outcome.error_message, outcome.error_details))


def views(streams):
    """Each stream's outcomes read through the properties and as plain values."""
    return [[(by_properties(o), bits(wire.to_builtins(o))) for o in outcomes] for outcomes in streams]


@pytest.fixture(scope="module")
def serial():
    """The outcomes of every context's stream run in this process."""
    streams = [run_stream(ctx) for ctx in CONTEXTS]
    # The contexts lead every kind of outcome, and special floats, across.
    kinds = {o.kind for outcomes in streams for o in outcomes}
    assert kinds == {"pending", "checkpoint", "cancelled", "final", "error"}
    reports = [o.score for outcomes in streams for o in outcomes if o.score is not None]
    terms = [t for r in reports for t in r.whole_pose_terms + [t for row in r.per_residue_terms for t in row.terms]]
    assert any(t != t for t in terms) and any(struct.pack("<d", t) == struct.pack("<d", -0.0) for t in terms)
    assert any(0 < abs(t) < 2.0**-126 for t in terms)  # float32 subnormals
    return views(streams)


def worker_initializer():
    """The pool workers' address space is capped (not under AddressSanitizer, which reserves more
    address space than any cap leaves)."""
    if SANITIZED:
        return None, ()
    return crossing_workers.cap_address_space, (1 << 30,)


@contextlib.contextmanager
def process_pool(method, workers):
    """A pool of `workers` processes started by `method`; if the block fails (a result that
    timed out included), its processes are killed rather than waited for."""
    initializer, initargs = worker_initializer()
    context = multiprocessing.get_context(method)
    executor = ProcessPoolExecutor(workers, mp_context=context, initializer=initializer, initargs=initargs)
    try:
        yield executor
    except BaseException:
        processes = list((executor._processes or {}).values())
        executor.shutdown(wait=False, cancel_futures=True)
        for process in processes:
            process.kill()
            process.join(RESULT_TIMEOUT)
        raise
    executor.shutdown(wait=True)


@pytest.mark.filterwarnings(FORK_WITH_THREADS)
@pytest.mark.parametrize("method", ["fork", "spawn"])
@pytest.mark.parametrize("way", ["submit", "map"])
def test_pool_workers_give_what_a_serial_run_gives(serial, method, way):
    with process_pool(method, workers=2) as pool:
        if way == "submit":
            futures = [pool.submit(run_stream_reporting, ctx) for ctx in CONTEXTS]
            reports = [future.result(timeout=RESULT_TIMEOUT) for future in futures]
            assert {pid for pid, _, _ in reports}.isdisjoint({os.getpid()})
            assert all(had_wire for _, had_wire, _ in reports)
            streams = [outcomes for _, _, outcomes in reports]
        else:
            # Several contexts to a chunk: lists of records cross both ways.
            streams = list(pool.map(run_stream, CONTEXTS, timeout=RESULT_TIMEOUT, chunksize=7))
    assert views(streams) == serial


def test_a_spawned_worker_loads_the_wire_module_by_unpickling_a_context(serial):
    """A new interpreter has no reducers until vanzel_plugin_wire is imported: receiving a
    context imports it there, and the outcomes go back."""
    with process_pool("spawn", workers=1) as pool:
        pid, had_sdk, had_wire = pool.submit(crossing_workers.loaded_modules).result(timeout=RESULT_TIMEOUT)
        assert (had_sdk, had_wire) == (True, False)
        reports = [pool.submit(run_stream_reporting, ctx).result(timeout=RESULT_TIMEOUT) for ctx in CONTEXTS[:5]]
    assert [(p, had) for p, had, _ in reports] == [(pid, True)] * 5
    assert views([outcomes for _, _, outcomes in reports]) == serial[:5]


# ---- a Dask cluster of worker processes ------------------------------------------------------


@pytest.fixture(scope="module")
def dask_client():
    """A Dask client of a local cluster: a scheduler on the loopback interface and two worker
    processes of one thread each (each capped at 2 GiB, its nanny ending it beyond), started
    once for this module and stopped after it, each step bounded. The worker functions go to
    the workers by value, so the workers need not import this folder."""
    distributed = pytest.importorskip("distributed")
    cloudpickle = pytest.importorskip("cloudpickle")
    import dask

    cloudpickle.register_pickle_by_value(crossing_workers)
    timeouts = {"distributed.comm.timeouts.connect": "60s", "distributed.comm.timeouts.tcp": "60s"}
    try:
        with dask.config.set(timeouts):
            cluster = distributed.LocalCluster(
                n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                host="127.0.0.1", silence_logs=logging.ERROR, memory_limit="2GiB", death_timeout=RESULT_TIMEOUT,
            )  # fmt: skip
            try:
                client = distributed.Client(cluster, timeout=RESULT_TIMEOUT)
                try:
                    client.wait_for_workers(2, timeout=RESULT_TIMEOUT)
                    yield client
                finally:
                    client.close(timeout=RESULT_TIMEOUT)
            finally:
                cluster.close(timeout=RESULT_TIMEOUT)
    finally:
        cloudpickle.unregister_pickle_by_value(crossing_workers)


def test_dask_map_gives_what_a_serial_run_gives(dask_client, serial):
    futures = dask_client.map(run_stream, CONTEXTS)
    streams = [future.result(timeout=RESULT_TIMEOUT) for future in futures]
    assert views(streams) == serial


def test_dask_submit_runs_in_the_worker_processes(dask_client, serial):
    # pure=False: each call is a task of its own, even for contexts of equal content.
    futures = [dask_client.submit(run_stream_reporting, ctx, pure=False) for ctx in CONTEXTS]
    reports = [future.result(timeout=RESULT_TIMEOUT) for future in futures]
    workers = dask_client.run(os.getpid, wait=True)
    assert {pid for pid, _, _ in reports} <= set(workers.values())
    assert os.getpid() not in set(workers.values())
    assert all(had_wire for _, had_wire, _ in reports)
    assert views([outcomes for _, _, outcomes in reports]) == serial
