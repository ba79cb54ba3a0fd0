"""The isolated mode: plugin streams that run in worker processes behind the worker service.

A ``Pool`` either starts local workers (``python -m vanzel_plugin_runner.worker`` on Unix sockets
in a folder of its own, mode 0700) or connects to remote ones (``Pool.connect``, TLS with client
certificates). Streams are queued first in, first out until a worker slot is free; a poll of a
queued stream waits for one within its timeout. The pool contains what the plugins do: a worker
that dies ends its streams with ``WORKER_DIED`` and is replaced, a poll that misses its deadline
gets ``DEADLINE_EXCEEDED`` and its local worker is killed and replaced, and the other workers'
streams go on.

Threads: one long-lived spawner thread forks every local worker (a worker asks the kernel for
SIGKILL when the thread that forked it ends, so a short-lived thread must never fork one); per
local worker a reader thread that turns its output into logging records and a waiter thread that
reaps it. No lock is held during a call to a worker.
"""

from __future__ import annotations

import collections
import concurrent.futures
import itertools
import logging
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import weakref
from pathlib import Path
from typing import Any, Callable, Deque, Dict, Iterable, List, Mapping, Optional, Sequence, Set, Tuple, Union, cast

from vanzel_plugin_sdk import DispatchContext, PollOutcome

from . import codes
from ._model import StreamEnded, type_name
from ._params import validate_params
from ._spawn import SpawnedProcess, spawn_worker
from ._stream import Stream

try:
    import grpc
except ImportError:  # pragma: no cover - the runner extra brings it
    grpc = None

__all__ = ["IsolatedStream", "Pool", "TLSCredentials", "WorkerError"]

TERMINAL_KINDS = frozenset(("cancelled", "final", "error"))

EXIT_MEMORY_LIMIT = 86
"""The exit status of a worker whose plugin ran into the memory cap (``worker.py`` says so)."""

_MAX_LINE = 64 * 1024  # bytes of one output line handed to logging at once
_OUTPUT_TAIL = 20  # unmarked output lines kept to explain a worker that failed to start
_CALL_TIMEOUT = 5.0  # seconds for the small calls (close a stream, describe a ready worker)
_EXIT_WAIT = 5.0  # seconds to wait for a dying worker to be reaped
_TERM_WAIT = 2.0  # seconds between SIGTERM and SIGKILL when the pool closes
_CANCEL_MARGIN = 0.5  # seconds past the grace for the worker's own CANCEL_IGNORED answer
_BUSY_RETRY = 0.05  # seconds before a start refused by a busy remote worker is retried


class WorkerError(RuntimeError):
    """A worker could not be started, or did not answer its handshake in time."""


class TLSCredentials:
    """What a pool presents to remote workers over TLS: the certificate authority that signed
    the workers' certificates (`ca`), and the pool's own certificate chain (`cert`) and private
    key (`key`), which the workers require. Each is PEM bytes or the path of a PEM file."""

    __slots__ = ("ca", "cert", "key")

    def __init__(self, ca: Union[bytes, str, "os.PathLike[str]"], cert: Union[bytes, str, "os.PathLike[str]"],
                 key: Union[bytes, str, "os.PathLike[str]"]) -> None:
        self.ca = _pem(ca, "ca")
        self.cert = _pem(cert, "cert")
        self.key = _pem(key, "key")

    def __repr__(self) -> str:
        return f"TLSCredentials(ca=<{len(self.ca)} bytes>, cert=<{len(self.cert)} bytes>, key=<hidden>)"

    def channel_credentials(self) -> Any:
        return grpc.ssl_channel_credentials(
            root_certificates=self.ca, private_key=self.key, certificate_chain=self.cert
        )


def _pem(value: Union[bytes, str, "os.PathLike[str]"], name: str) -> bytes:
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    if isinstance(value, (str, os.PathLike)):
        return Path(value).read_bytes()
    raise TypeError(f"{name} must be PEM bytes or the path of a PEM file, not {type_name(type(value))}")


def _require_grpc() -> None:
    if grpc is None:
        raise ImportError("the isolated mode needs grpcio: install vanzel_plugin_sdk[runner]")


def _signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def _timeout(value: Any, default: float, name: str) -> float:
    if value is None:
        return default
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number of seconds, not {type_name(type(value))}")
    seconds = float(value)
    if not seconds > 0.0 or seconds != seconds or seconds == float("inf"):
        raise ValueError(f"{name} must be a finite number of seconds > 0, not {value!r}")
    return seconds


def _status(exc: BaseException) -> Any:
    """The grpc status code of a failed call (``UNKNOWN`` when it carries none)."""
    code = getattr(exc, "code", None)
    if callable(code):
        try:
            result = code()
        except Exception:  # pragma: no cover - a call error always answers
            result = None
        if result is not None:
            return result
    return grpc.StatusCode.UNKNOWN


def _details(exc: BaseException) -> str:
    details = getattr(exc, "details", None)
    if callable(details):
        try:
            text = details()
        except Exception:  # pragma: no cover
            text = None
        if text:
            return str(text)
    return str(exc) or type_name(type(exc))


def _plugin_spec(plugin: Callable[..., Any]) -> Tuple[str, Optional[str]]:
    """`module:qualname` of a plugin callable, and the folder that makes its module importable."""
    module = getattr(plugin, "__module__", None)
    qualname = getattr(plugin, "__qualname__", None)
    if not isinstance(module, str) or not isinstance(qualname, str):
        raise ValueError(f"plugin {plugin!r} has no module and qualified name to import it by")
    if module == "__main__":
        raise ValueError(
            f"plugin {qualname} is defined in __main__, which a worker cannot import: put it in a module"
        )
    if "<locals>" in qualname or "<lambda>" in qualname:
        raise ValueError(f"plugin {module}.{qualname} is not importable by its name from a worker")
    loaded = sys.modules.get(module)
    file = getattr(loaded, "__file__", None)
    folder = None
    if isinstance(file, str):
        path = Path(file).resolve()
        levels = module.count(".") + (1 if path.stem == "__init__" else 0)
        root = path.parent
        for _ in range(levels):
            root = root.parent
        folder = str(root)
    return f"{module}:{qualname}", folder


# ---- workers ------------------------------------------------------------------------------


class _Worker:
    """One worker: a local process with its socket, or a remote address; its client and the
    streams it holds."""

    def __init__(self, label: str, address: str, capacity: int) -> None:
        self.label = label  # "worker 1234" or "worker at host:port"
        self.address = address
        self.capacity = capacity
        self.client: Any = None
        self.process: "Optional[subprocess.Popen[bytes] | SpawnedProcess]" = None
        self.pid: Optional[int] = None
        self.socket: Optional[str] = None
        self.streams: "Set[IsolatedStream]" = set()
        self.ready = False
        self.dead = False
        self.exited = False  # the process has exited: it must not be signalled any more
        self.returncode: Optional[int] = None
        self.kill_reason: Optional[str] = None
        self.death: Optional[Tuple[str, Dict[str, str]]] = None  # message and details
        self.reaped = threading.Event()
        self.reader: Optional[threading.Thread] = None
        self.waiter: Optional[threading.Thread] = None
        self.tail: Deque[str] = collections.deque(maxlen=_OUTPUT_TAIL)

    @property
    def local(self) -> bool:
        return self.process is not None


class _Spawner:
    """The one long-lived thread that forks the pool's workers."""

    def __init__(self) -> None:
        self._jobs: "queue.Queue[Optional[Tuple[Callable[[], Any], concurrent.futures.Future[Any]]]]" = queue.Queue()
        self._stopped = False
        self._lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, name="vanzel-pool-spawner", daemon=True)
        self.thread.start()

    def _run(self) -> None:
        while True:
            job = self._jobs.get()
            if job is None:
                return
            call, future = job
            if self._stopped:
                future.set_exception(RuntimeError("the pool is closed"))
                continue
            if not future.set_running_or_notify_cancel():
                continue
            try:
                future.set_result(call())
            except BaseException as exc:  # noqa: B036 - handed to the waiting caller
                future.set_exception(exc)

    def run(self, call: Callable[[], Any]) -> Any:
        """Runs `call` on the spawner thread and gives its result (a fork takes moments; once
        the spawner is stopped, RuntimeError)."""
        future: "concurrent.futures.Future[Any]" = concurrent.futures.Future()
        with self._lock:
            if self._stopped:
                raise RuntimeError("the pool is closed")
            self._jobs.put((call, future))
        return future.result()

    def stop(self) -> None:
        with self._lock:
            self._stopped = True
            self._jobs.put(None)


class _Core:
    """The pool's state, shared by its streams and threads (the ``Pool`` object itself is what
    a host holds; when it goes, its finalizer shuts this down)."""

    def __init__(self, *, poll_timeout: float, cancel_grace: float, start_timeout: float,
                 logger: logging.Logger) -> None:
        self.lock = threading.Lock()
        self.cond = threading.Condition(self.lock)
        self.poll_timeout = poll_timeout
        self.cancel_grace = cancel_grace
        self.start_timeout = start_timeout
        self.log = logger
        self.plugin_log = logger.getChild("plugin")
        self.worker_log = logger.getChild("worker")
        self.workers: List[_Worker] = []
        self.queue: Deque["IsolatedStream"] = collections.deque()
        self.streams: "weakref.WeakSet[IsolatedStream]" = weakref.WeakSet()
        self.plugins: Tuple[str, ...] = ()
        self.closed = False
        self.owner_pid = os.getpid()
        self.sequence = itertools.count()
        # local workers only
        self.folder: Optional[str] = None
        self.command: List[str] = []
        self.env: Optional[Dict[str, str]] = None
        self.memory_limit: Optional[int] = None
        self.streams_per_worker = 1
        self.spawner: Optional[_Spawner] = None
        self.numbers = itertools.count()  # of the sockets (next() of a count is atomic)

    # ---- dispatch (lock held) ----

    def dispatch_locked(self) -> None:
        """Gives queued streams, first in first out, to ready workers with a free slot."""
        while self.queue and not self.closed:
            free = [w for w in self.workers if w.ready and not w.dead and len(w.streams) < w.capacity]
            if not free:
                break
            worker = min(free, key=lambda w: len(w.streams))
            stream = self.queue.popleft()
            stream._worker = worker
            worker.streams.add(stream)
        self.cond.notify_all()

    def requeue_locked(self, streams: Iterable["IsolatedStream"]) -> None:
        """Puts streams that never started on their worker back at the head of the queue."""
        for stream in sorted(streams, key=lambda s: s._seq, reverse=True):
            stream._worker = None
            self.queue.appendleft(stream)

    def release(self, worker: Optional[_Worker], stream: "IsolatedStream") -> None:
        with self.lock:
            if worker is not None:
                worker.streams.discard(stream)
            self.dispatch_locked()

    # ---- local workers ----

    def spawn(self) -> _Worker:
        """Starts one local worker process (forked by the spawner thread)."""
        assert self.folder is not None and self.spawner is not None
        socket_path = os.path.join(self.folder, f"w{next(self.numbers)}.sock")
        command = list(self.command)
        command[command.index("--socket") + 1] = socket_path

        def fork() -> "subprocess.Popen[bytes] | SpawnedProcess":
            # In a session of its own, out of the terminal's process group: a Ctrl-C meant for
            # the host does not reach the plugins; the workers still die with the host
            # (parent-death signal and the end of their stdin).
            return spawn_worker(command, self.env)

        try:
            process = self.spawner.run(fork)
        except OSError as exc:
            raise WorkerError(f"cannot start a worker ({command[0]}): {exc}") from exc
        worker = _Worker(f"worker {process.pid}", socket_path, self.streams_per_worker)
        worker.process = process
        worker.pid = process.pid
        worker.socket = socket_path
        worker.reader = threading.Thread(
            target=_read_output, args=(self, worker), name=f"vanzel-pool-reader-{process.pid}", daemon=True
        )
        worker.waiter = threading.Thread(
            target=_wait_worker, args=(self, worker), name=f"vanzel-pool-waiter-{process.pid}", daemon=True
        )
        worker.reader.start()
        worker.waiter.start()
        with self.lock:
            if not self.closed:
                self.workers.append(worker)
                return worker
        # The pool closed while this worker was forked: it goes at once (the waiter reaps it).
        self.kill(worker, "the pool is closing")
        raise RuntimeError("the pool is closed")

    def await_ready(self, worker: _Worker, deadline: float) -> None:
        """Waits until the worker answers Describe; ``WorkerError`` when it dies or the deadline
        passes (the worker is then killed)."""
        assert worker.socket is not None
        while True:
            if worker.reaped.is_set() or worker.exited:
                worker.reaped.wait(_EXIT_WAIT)
                if worker.reader is not None:
                    worker.reader.join(_EXIT_WAIT)
                raise WorkerError(self.startup_failure(worker))
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                self.kill(worker, "it did not answer its handshake in time")
                worker.reaped.wait(_EXIT_WAIT)
                if worker.reader is not None:
                    worker.reader.join(_EXIT_WAIT)  # its last words, for the message
                raise WorkerError(
                    f"{worker.label} did not answer within {self.start_timeout} s of its start"
                    + _tail_text(worker)
                )
            if not os.path.exists(worker.socket):
                worker.reaped.wait(min(0.02, remaining))
                continue
            if worker.client is None:
                worker.client = _local_client(worker.socket)
            try:
                info = worker.client.describe(timeout=min(1.0, remaining))
            except grpc.RpcError:  # not listening yet (or dying: the next turn sees it)
                worker.reaped.wait(min(0.05, max(remaining, 0.0)))
                continue
            except Exception as exc:  # another protocol version
                self.kill(worker, "it does not speak this runner's protocol")
                raise WorkerError(f"{worker.label}: {exc}") from None
            missing = sorted(set(self.plugins) - set(info.plugins))
            if missing:
                self.kill(worker, "it does not serve the pool's plugins")
                raise WorkerError(f"{worker.label} does not serve the plugins {missing}")
            with self.lock:
                if worker.dead:
                    continue
                worker.capacity = max(1, min(self.streams_per_worker, int(info.max_streams or 1)))
                worker.ready = True
                self.dispatch_locked()
            self.log.debug("%s is ready on %s", worker.label, worker.socket)
            return

    def startup_failure(self, worker: _Worker) -> str:
        how = worker.death[0] if worker.death else f"{worker.label} ended"
        return f"{how} before it was ready" + _tail_text(worker)

    def kill(self, worker: _Worker, reason: str, sig: int = signal.SIGKILL) -> None:
        """Signals a local worker unless it has already exited (its pid cannot be reused before
        the waiter reaps it, which happens only after `exited` is set under the lock)."""
        with self.lock:
            if worker.process is None or worker.exited:
                return
            if worker.kill_reason is None:
                worker.kill_reason = reason
            try:
                os.kill(worker.process.pid, sig)
            except ProcessLookupError:  # pragma: no cover - exited, not yet seen by the waiter
                pass

    def worker_ended(self, worker: _Worker) -> None:
        """Called by the waiter once the process is reaped: records how it ended, ends its
        started streams (at their next poll) and requeues the others, starts a replacement."""
        code = worker.returncode
        assert worker.pid is not None and code is not None
        details = {"worker_pid": str(worker.pid)}
        if code < 0:
            name = _signal_name(-code)
            details["signal"] = name
            if worker.kill_reason is not None and -code == signal.SIGKILL:
                message = f"{worker.label} was killed with {name} by the pool: {worker.kill_reason}"
            else:
                message = f"{worker.label} died of signal {name}"
        else:
            details["exit_status"] = str(code)
            if code == EXIT_MEMORY_LIMIT and self.memory_limit is not None:
                details["memory_limit_bytes"] = str(self.memory_limit)
                message = (
                    f"{worker.label} stopped at its memory cap of {self.memory_limit} bytes "
                    f"(exit status {code})"
                )
            else:
                message = f"{worker.label} exited with status {code}"
        with self.lock:
            worker.death = (message, details)
            worker.dead = True
            was_ready = worker.ready
            worker.ready = False
            if worker in self.workers:
                self.workers.remove(worker)
            started = [s for s in worker.streams if s._remote_id is not None]
            waiting = [s for s in worker.streams if s._remote_id is None]
            worker.streams.clear()
            for stream in started:
                stream._death = worker.death
            self.requeue_locked(waiting)
            replace = was_ready and not self.closed
            self.dispatch_locked()
        level = logging.INFO if self.closed or worker.kill_reason else logging.WARNING
        if not self.closed:
            self.log.log(level, "%s", message)
        _close_client(worker)
        if replace:
            threading.Thread(target=self.replace, name="vanzel-pool-replace", daemon=True).start()

    def replace(self) -> None:
        """Starts a worker in place of one that died; retries with a growing pause while the
        start fails (logged), until the pool closes."""
        pause = 0.5
        while True:
            with self.lock:
                if self.closed:
                    return
            try:
                worker = self.spawn()
            except Exception as exc:  # e.g. the spawner was stopped by close()
                with self.lock:
                    if self.closed:
                        return
                self.log.error("could not start a replacement worker: %s", exc)
            else:
                try:
                    self.await_ready(worker, time.monotonic() + self.start_timeout)
                    self.log.info("%s replaces a worker that ended", worker.label)
                    return
                except WorkerError as exc:
                    with self.lock:
                        if self.closed:
                            return
                    self.log.error("a replacement worker failed to start: %s", exc)
            with self.lock:
                if self.closed:
                    return
                self.cond.wait(pause)
            pause = min(pause * 2, 30.0)

    # ---- shutting down ----

    def shutdown(self) -> None:
        """Closes every stream, ends every local worker (stdin closed and SIGTERM, SIGKILL after
        a short wait), reaps them and removes the socket folder. Idempotent; does nothing in a
        forked copy of the host."""
        if os.getpid() != self.owner_pid:
            return
        with self.lock:
            if self.closed:
                workers: List[_Worker] = []
            else:
                self.closed = True
                workers = list(self.workers)
                for stream in list(self.streams):
                    stream._closed = True
                self.queue.clear()
            self.cond.notify_all()
        local = [w for w in workers if w.local]
        for worker in local:
            try:
                assert worker.process is not None and worker.process.stdin is not None
                worker.process.stdin.close()
            except OSError:  # pragma: no cover
                pass
            self.kill(worker, "the pool is closing", signal.SIGTERM)
        end = time.monotonic() + _TERM_WAIT
        for worker in local:
            worker.reaped.wait(max(0.0, end - time.monotonic()))
        for worker in local:
            if not worker.reaped.is_set():
                self.kill(worker, "the pool is closing", signal.SIGKILL)
        for worker in local:
            if not worker.reaped.wait(_EXIT_WAIT):  # pragma: no cover - SIGKILL always ends it
                self.log.error("%s could not be reaped", worker.label)
            for thread in (worker.waiter, worker.reader):
                if thread is not None and thread is not threading.current_thread():
                    thread.join(_EXIT_WAIT)
        for worker in workers:
            _close_client(worker)
        if self.spawner is not None:
            self.spawner.stop()
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)


def _tail_text(worker: _Worker) -> str:
    lines = list(worker.tail)
    return (": " + " | ".join(lines)) if lines else ""


def _close_client(worker: _Worker) -> None:
    client = worker.client
    if client is not None:
        try:
            client.close()
        except Exception:  # pragma: no cover - closing a channel does not fail
            pass


def _wait_worker(core: _Core, worker: _Worker) -> None:
    """The waiter thread: waits for the process to exit, marks it exited (so that nobody
    signals its pid again), reaps it and reports how it ended."""
    process = worker.process
    assert process is not None
    if hasattr(os, "waitid"):
        try:
            os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOWAIT)
        except ChildProcessError:  # pragma: no cover - reaped elsewhere
            pass
    with core.lock:
        worker.exited = True
    worker.returncode = process.wait()
    if process.stdin is not None:
        try:
            process.stdin.close()
        except OSError:  # pragma: no cover
            pass
    try:
        core.worker_ended(worker)
    finally:
        worker.reaped.set()
        with core.lock:
            core.cond.notify_all()


def _read_output(core: _Core, worker: _Worker) -> None:
    """The reader thread: each line of the worker's output becomes a logging record. A line
    marked by the worker (``\\x1e<plugin>\\x1f<stream>\\x1f<text>``) goes to the ``plugin``
    logger with the plugin, stream and worker pid; any other to the ``worker`` logger. A line
    longer than 64 KiB is handed over in pieces (each keeps the mark of its line)."""
    process = worker.process
    assert process is not None and process.stdout is not None
    stream = process.stdout
    mark: Optional[Tuple[str, Union[int, str]]] = None
    continued = False
    try:
        while True:
            try:
                piece = stream.readline(_MAX_LINE)
            except (OSError, ValueError):  # pragma: no cover - closed under us
                break
            if not piece:
                break
            complete = piece.endswith(b"\n")
            text = piece.rstrip(b"\n").rstrip(b"\r").decode("utf-8", "replace")
            if not continued:
                mark = None
                if text.startswith("\x1e"):
                    parts = text[1:].split("\x1f", 2)
                    if len(parts) == 3:
                        name, number, text = parts
                        digits = number.isascii() and number.isdigit() and len(number) <= 20
                        mark = (name, int(number) if digits else number)
            continued = not complete
            if mark is not None:
                plugin, stream_id = mark
                core.plugin_log.info(
                    "[%s stream %s] %s", plugin, stream_id, text,
                    extra={"plugin": plugin, "stream": stream_id, "worker_pid": worker.pid},
                )
            else:
                worker.tail.append(text[:500])
                # The worker's own lines say what it does; anything else (native code, the
                # interpreter's last words) deserves attention.
                level = logging.INFO if text.startswith("vanzel-plugin-worker") else logging.WARNING
                core.worker_log.log(level, "[worker %s] %s", worker.pid, text, extra={"worker_pid": worker.pid})
    finally:
        try:
            stream.close()
        except OSError:  # pragma: no cover
            pass


def _local_client(socket_path: str) -> Any:
    from ._client import WorkerClient

    return WorkerClient("unix:" + socket_path)


# ---- streams ------------------------------------------------------------------------------


class IsolatedStream(Stream):
    """A stream of a plugin that runs in a pool's worker.

    Besides the ``Stream`` API: ``worker_pid`` (the pid of the worker running it, ``None``
    while it is queued) and ``stream_id`` (its id in that worker, which the ``stream`` field of
    its plugin's log records carries).

    ``cancel()`` and ``update()`` return at once. An update is sent with the next poll, which
    is when the plugin receives it anyway. A cancel is sent to the worker at once (on a thread
    of its own), so that the grace period counts from the request as in process; a cancelled
    queued stream ends as ``cancelled`` with an empty assembly at its next poll without taking
    a worker. Whatever their timeout, the poll that tells the plugin of the cancel (the first
    after the request) waits at most the grace period, and later polls at most the rest of it,
    plus half a second for the worker's answer: a plugin still in its step then ends the stream
    with ``CANCEL_IGNORED``, and its local worker is killed and replaced.

    A poll of a queued stream waits for a slot within its timeout (else it answers ``pending``
    with stage ``"queued"``); once the stream has its slot, the plugin has the whole timeout.

    Polls of one stream from several threads are serialised: a poll waits for the one in
    progress to return, then runs with its own timeout. Polls of different streams run at
    once. A cancel made while a poll of the stream is in progress does not shorten that poll.
    """

    def __init__(self, pool: "Pool", core: _Core, plugin: str, context: DispatchContext,
                 params: Dict[str, str]) -> None:
        self._pool = pool  # the pool stays open while a stream of it is referenced
        self._core = core
        self._plugin = plugin
        self._context = context
        self._params = params
        self._update: Optional[Dict[str, str]] = None
        self._cancel_at: Optional[float] = None  # when the host asked
        self._cancel_delivered: Optional[float] = None  # when a Cancel call that the worker answered began
        self._cancel_call: Optional[threading.Event] = None  # set when the cancel() call is done
        self._cancel_told: Optional[float] = None  # when the first poll after the cancel began
        self._worker: Optional[_Worker] = None
        self._remote_id: Optional[int] = None
        self._death: Optional[Tuple[str, Dict[str, str]]] = None
        self._outcome: Optional[PollOutcome] = None
        self._ended = False
        self._closed = False
        self._polling = False
        self._poll_lock = threading.Lock()
        self._seq = next(core.sequence)

    # ---- what the host reads ----

    @property
    def plugin(self) -> str:
        return self._plugin

    @property
    def ended(self) -> bool:
        return self._ended or self._closed

    @property
    def outcome(self) -> Optional[PollOutcome]:
        return self._outcome

    @property
    def worker_pid(self) -> Optional[int]:
        worker = self._worker
        return worker.pid if worker is not None else None

    @property
    def stream_id(self) -> Optional[int]:
        return self._remote_id

    def __repr__(self) -> str:
        if self._ended or self._closed:
            state = "ended" if self._outcome is not None else "closed"
        elif self._worker is None:
            state = "queued"
        else:
            state = f"on {self._worker.label}"
        return f"<IsolatedStream {self._plugin!r} {state}>"

    # ---- requests ----

    def cancel(self) -> None:
        core = self._core
        with core.lock:
            if self._ended or self._closed or self._cancel_at is not None:
                return
            self._cancel_at = time.monotonic()
            core.cond.notify_all()
            worker, remote_id = self._worker, self._remote_id
            if worker is None or remote_id is None or worker.dead or core.closed:
                return  # told at the next poll
            done = self._cancel_call = threading.Event()
        # The worker hears of it now (the grace period counts from here, as in process), on a
        # thread of its own: a worker whose plugin holds it must not hold the caller.
        threading.Thread(
            target=self._send_cancel, args=(worker, remote_id, done), name="vanzel-pool-cancel", daemon=True
        ).start()

    def _send_cancel(self, worker: _Worker, remote_id: int, done: threading.Event) -> None:
        began = time.monotonic()
        try:
            worker.client.cancel(remote_id, timeout=_CALL_TIMEOUT)
        except Exception as exc:  # the next poll tells it again, or finds the worker gone
            self._core.log.debug("%s did not take the cancel of stream %s: %s", worker.label, remote_id, exc)
        else:
            with self._core.lock:
                if self._cancel_delivered is None:
                    self._cancel_delivered = began
        finally:
            done.set()

    def update(self, params: Mapping[str, str]) -> None:
        checked = validate_params(params)  # None is refused here (start() takes it)
        with self._core.lock:
            if self._ended or self._closed:
                return
            if self._remote_id is None:
                self._params = checked  # the plugin starts with them
            # Also sent with the next poll: a start already on its way took the older params.
            self._update = checked

    def close(self) -> None:
        core = self._core
        with core.lock:
            if self._closed:
                return
            self._closed = True
            if self._polling:
                core.cond.notify_all()
                return  # the poll in progress finishes the work
            try:
                core.queue.remove(self)
            except ValueError:
                pass
            worker, remote_id = self._worker, self._remote_id
            finished = self._ended
        if not finished:
            self._close_on_worker(worker, remote_id)
        elif worker is not None:
            core.release(worker, self)

    # ---- polling ----

    def poll(self, timeout: Optional[float] = None) -> PollOutcome:
        seconds = _timeout(timeout, self._core.poll_timeout, "timeout")
        with self._poll_lock:
            return self._poll(seconds)

    def _poll(self, timeout: float) -> PollOutcome:
        core = self._core
        deadline = time.monotonic() + timeout
        with core.lock:
            while True:
                if self._closed or self._ended:
                    raise StreamEnded(self._ended_text())
                if self._death is not None:
                    return self._end_locked(self._death_outcome())
                if self._remote_id is None and self._cancel_at is not None:
                    # Cancelled before its plugin started: no worker is needed to say so.
                    try:
                        core.queue.remove(self)
                    except ValueError:
                        pass
                    worker, self._worker = self._worker, None
                    if worker is not None:
                        worker.streams.discard(self)
                        core.dispatch_locked()
                    return self._end_locked(PollOutcome.cancelled(b""))
                if self._worker is not None:
                    break
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return PollOutcome.pending(stage="queued")
                core.cond.wait(remaining)
            worker = self._worker
            update, self._update = self._update, None
            params = self._params
            if self._remote_id is None:
                update = None  # the start gives the latest params
            cancel_call = self._cancel_call
            self._polling = True
        assert worker is not None
        try:
            if cancel_call is not None:
                cancel_call.wait(_CALL_TIMEOUT + 1.0)  # so that the cancel reaches the worker first
            # The wait in the queue is not the plugin's: it has the whole timeout to answer.
            deadline = time.monotonic() + timeout
            return self._call(worker, timeout, deadline, update, params)
        finally:
            with core.lock:
                self._polling = False
                closed_meanwhile = self._closed
                remote_id = self._remote_id
                finished = self._ended
                still_mine = self._worker is worker
            if closed_meanwhile and still_mine:
                if finished:
                    core.release(worker, self)
                else:
                    self._close_on_worker(worker, remote_id)

    def _call(self, worker: _Worker, timeout: float, deadline: float, update: Optional[Dict[str, str]],
              params: Dict[str, str]) -> PollOutcome:
        core = self._core
        client = worker.client
        stage = "start"
        end, grace_bound = deadline, False
        first: Optional[PollOutcome] = None
        try:
            if self._remote_id is None:
                with core.lock:
                    # The start takes the first step too (one call instead of two), unless a
                    # cancel came meanwhile: the plugin then hears of it before its first step.
                    merged = self._cancel_at is None
                left = max(deadline - time.monotonic(), 0.0)
                if merged:
                    stream_id, first = client.start_and_poll(self._plugin, self._context, params, timeout=left)
                else:
                    stream_id = client.start(self._plugin, self._context, params, timeout=left)
                with core.lock:
                    if self._worker is not worker:
                        # Its worker died meanwhile: the stream went back to the queue.
                        return PollOutcome.pending(stage="queued")
                    self._remote_id = int(stream_id)
                    if self._closed:
                        raise StreamEnded("the stream is closed")
            stage = "poll"
            if first is not None:
                return self._answered(worker, first)
            if update is not None:
                client.update(self._remote_id, update, timeout=max(deadline - time.monotonic(), 0.0))
            with core.lock:
                asked, delivered = self._cancel_at, self._cancel_delivered
            if asked is not None and delivered is None:
                began = time.monotonic()
                client.cancel(self._remote_id, timeout=max(deadline - time.monotonic(), 0.0))
                with core.lock:
                    if self._cancel_delivered is None:
                        self._cancel_delivered = began
                    delivered = self._cancel_delivered
            # After a cancel the plugin has the grace period from the poll that tells it (the
            # first after the request), not the whole timeout; a later poll after the grace only
            # needs the worker's own answer (CANCEL_IGNORED, or what the plugin ended with).
            grace_end = None
            if delivered is not None:
                now = time.monotonic()
                with core.lock:
                    if self._cancel_told is None:
                        self._cancel_told = now
                    told = self._cancel_told
                grace_end = max(told + core.cancel_grace, now) + _CANCEL_MARGIN
            if grace_end is not None and grace_end < deadline:
                end, grace_bound = grace_end, True
            outcome = cast(PollOutcome, client.poll(self._remote_id, timeout=max(end - time.monotonic(), 0.0)))
        except grpc.RpcError as exc:
            return self._failed(worker, exc, stage, timeout, grace_bound)
        return self._answered(worker, outcome)

    def _answered(self, worker: _Worker, outcome: PollOutcome) -> PollOutcome:
        """The stream's outcome from its worker; a terminal one ends it and frees its place."""
        core = self._core
        with core.lock:
            if self._closed:
                raise StreamEnded("the stream was closed while this poll ran")
            if outcome.kind in TERMINAL_KINDS:
                self._end_locked(outcome)
                finished = True
            else:
                finished = False
        if finished:
            core.release(worker, self)  # the worker frees an ended stream's place by itself
        return outcome

    def _failed(self, worker: _Worker, exc: BaseException, stage: str, timeout: float,
                grace_bound: bool) -> PollOutcome:
        """What a failed call to the worker makes of the stream."""
        core = self._core
        status = _status(exc)
        with core.lock:
            closed = self._closed
        if closed:
            raise StreamEnded("the stream was closed while this poll ran")
        if status == grpc.StatusCode.DEADLINE_EXCEEDED:
            if grace_bound:
                g = core.cancel_grace
                outcome = PollOutcome.error(
                    codes.CANCEL_IGNORED,
                    f"plugin did not stop within {g} s of the cancel request",
                    {"grace_seconds": str(g)},
                )
                reason = f"its plugin ignored a cancel request (stream {self._remote_id})"
            else:
                outcome = PollOutcome.error(
                    codes.DEADLINE_EXCEEDED,
                    f"plugin did not answer a poll within {timeout} s",
                    {"timeout_seconds": str(timeout)},
                )
                which = f"stream {self._remote_id}" if self._remote_id is not None else "a stream"
                reason = f"the {stage} call of {which} missed its deadline"
            with core.lock:
                result = self._end_locked(outcome)
                worker.streams.discard(self)
            if worker.local:
                core.kill(worker, reason)
                worker.reaped.wait(_EXIT_WAIT)
            else:
                self._close_remote(worker, self._remote_id, timeout=1.0)
                core.release(worker, self)
            return result
        if worker.local:
            # A worker that went away answers UNAVAILABLE (or so) while the waiter learns why.
            worker.reaped.wait(_EXIT_WAIT if status == grpc.StatusCode.UNAVAILABLE else 0.2)
            with core.lock:
                if self._death is not None:
                    return self._end_locked(self._death_outcome())
                if self._remote_id is None and self._worker is None:
                    # Requeued: its worker died before the stream started there.
                    return PollOutcome.pending(stage="queued")
        elif stage == "start" and status == grpc.StatusCode.RESOURCE_EXHAUSTED:
            # The remote worker still runs a stream that the pool gave up on: try again later.
            with core.lock:
                worker.streams.discard(self)
                core.requeue_locked([self])
                core.cond.wait(_BUSY_RETRY)
                core.dispatch_locked()
            return PollOutcome.pending(stage="queued")
        outcome = PollOutcome.error(
            codes.WORKER_UNREACHABLE,
            f"{worker.label} failed the {stage} call: {status.name}: {_details(exc)}",
            {"address": worker.address, "grpc_status": status.name},
        )
        with core.lock:
            result = self._end_locked(outcome)
        if worker.local:
            self._close_on_worker(worker, self._remote_id)
        else:
            self._close_remote(worker, self._remote_id, timeout=1.0)
            core.release(worker, self)
        return result

    # ---- ending ----

    def _ended_text(self) -> str:
        if self._outcome is not None:
            return f"the stream has ended with a {self._outcome.kind} outcome"
        return "the stream is closed"

    def _death_outcome(self) -> PollOutcome:
        assert self._death is not None
        message, details = self._death
        return PollOutcome.error(codes.WORKER_DIED, message, dict(details))

    def _end_locked(self, outcome: PollOutcome) -> PollOutcome:
        if not self._ended:
            self._ended = True
            self._outcome = outcome
        return self._outcome  # type: ignore[return-value]

    def _close_on_worker(self, worker: Optional[_Worker], remote_id: Optional[int]) -> None:
        """Frees the stream's place in its worker: CloseStream when it started there (a local
        worker that does not answer it is replaced), then the slot."""
        core = self._core
        if core.closed:
            return  # the pool ends every worker anyway
        if worker is not None and remote_id is not None and not worker.dead:
            if not self._close_remote(worker, remote_id) and worker.local:
                with core.lock:
                    worker.streams.discard(self)
                core.kill(worker, f"it did not close stream {remote_id}")
                return
        if worker is not None:
            core.release(worker, self)

    def _close_remote(self, worker: _Worker, remote_id: Optional[int], timeout: float = _CALL_TIMEOUT) -> bool:
        """CloseStream, best effort: whether the worker answered (a stream it no longer knows
        counts as closed)."""
        if remote_id is None or worker.client is None:
            return True
        try:
            worker.client.close_stream(remote_id, timeout=timeout)
        except Exception as exc:
            status = _status(exc)
            if grpc is not None and status in (grpc.StatusCode.NOT_FOUND, grpc.StatusCode.FAILED_PRECONDITION):
                return bool(status == grpc.StatusCode.NOT_FOUND)
            self._core.log.debug("%s did not close stream %s: %s", worker.label, remote_id, exc)
            return False
        return True


# ---- the pool -----------------------------------------------------------------------------


class Pool:
    """Runs plugin streams in worker processes.

    ``Pool(plugins, workers=2, ...)`` starts local workers: `plugins` maps a name to
    ``"module:attr"`` or to a callable (importable by its module and qualified name; its
    module's folder is added to `paths`). The constructor returns once every worker answers
    its handshake (``WorkerError`` if one dies or does not answer within `start_timeout`).
    ``Pool.connect(addresses, tls=...)`` uses workers that run elsewhere.

    Arguments: `streams_per_worker` (streams a worker runs at once), `python` (the worker's
    interpreter, default this one), `paths` (folders the worker puts on ``sys.path``), `env`
    (the worker's environment, default this process's), `memory_limit` (bytes of address space
    per worker; a plugin that runs into it ends its worker's streams with ``WORKER_DIED`` naming
    the cap), `poll_timeout` (the default of ``poll()``), `cancel_grace` (seconds a plugin has
    to stop after a cancel request), `start_timeout` (seconds a worker has to answer its
    handshake), `logger` (the pool's logger, default ``vanzel_plugin_runner``; plugin output
    goes to its child ``plugin``, other worker output to its child ``worker``).

    ``close()`` (or leaving the ``with`` block, or the interpreter's exit) closes the streams,
    ends and reaps the workers and removes their sockets.
    """

    def __init__(
        self,
        plugins: Mapping[str, Union[str, Callable[..., Any]]],
        *,
        workers: int = 2,
        streams_per_worker: int = 1,
        python: Optional[str] = None,
        paths: Optional[Sequence[Union[str, "os.PathLike[str]"]]] = None,
        env: Optional[Mapping[str, str]] = None,
        memory_limit: Optional[int] = None,
        poll_timeout: float = 30.0,
        cancel_grace: float = 5.0,
        start_timeout: float = 30.0,
        logger: Optional[logging.Logger] = None,
    ) -> None:
        _require_grpc()
        if not isinstance(plugins, Mapping) or not plugins:
            raise TypeError("plugins must be a non-empty mapping of names to 'module:attr' or callables")
        workers = _count(workers, "workers")
        per_worker = _count(streams_per_worker, "streams_per_worker")
        if memory_limit is not None:
            memory_limit = _count(memory_limit, "memory_limit")
        folders = [os.fspath(p) for p in (paths or ())]
        specs: Dict[str, str] = {}
        self._callables: Dict[int, str] = {}
        for name, plugin in plugins.items():
            if not isinstance(name, str) or not name or "=" in name:
                raise ValueError(f"plugin name {name!r} must be a non-empty str without '='")
            if isinstance(plugin, str):
                if ":" not in plugin:
                    raise ValueError(f"plugin {name!r}: {plugin!r} is not of the form 'module:attr'")
                specs[name] = plugin
            elif callable(plugin):
                spec, folder = _plugin_spec(plugin)
                specs[name] = spec
                self._callables[id(plugin)] = name
                if folder is not None and folder not in folders:
                    folders.append(folder)
            else:
                raise TypeError(f"plugin {name!r} must be 'module:attr' or a callable, not {type_name(type(plugin))}")
        self._keep = [p for p in plugins.values() if callable(p)]  # the ids above stay theirs
        self._specs = specs

        core = _Core(
            poll_timeout=_timeout(poll_timeout, 30.0, "poll_timeout"),
            cancel_grace=_grace(cancel_grace),
            start_timeout=_timeout(start_timeout, 30.0, "start_timeout"),
            logger=logger if logger is not None else logging.getLogger("vanzel_plugin_runner"),
        )
        core.plugins = tuple(specs)
        core.memory_limit = memory_limit
        core.streams_per_worker = per_worker
        environment = dict(os.environ if env is None else env)
        environment.setdefault("PYTHONUNBUFFERED", "1")
        core.env = environment
        command = [python or sys.executable, "-m", "vanzel_plugin_runner.worker", "--socket", ""]
        for name, spec in specs.items():
            command += ["--plugin", f"{name}={spec}"]
        for folder in folders:
            command += ["--path", folder]
        command += ["--parent-pid", str(os.getpid()), "--max-streams", str(per_worker)]
        command += ["--cancel-grace", repr(core.cancel_grace)]
        if memory_limit is not None:
            command += ["--memory-limit", str(memory_limit)]
        core.command = command
        self._core = core
        self._finalizer = weakref.finalize(self, _Core.shutdown, core)
        core.folder = _private_folder()
        core.spawner = _Spawner()
        try:
            started = [core.spawn() for _ in range(workers)]
            deadline = time.monotonic() + core.start_timeout
            for worker in started:
                core.await_ready(worker, deadline)
        except BaseException:
            self.close()
            raise

    @classmethod
    def connect(
        cls,
        addresses: Sequence[str],
        *,
        tls: Optional[TLSCredentials] = None,
        insecure: bool = False,
        poll_timeout: float = 30.0,
        cancel_grace: float = 5.0,
        start_timeout: float = 30.0,
        logger: Optional[logging.Logger] = None,
    ) -> "Pool":
        """A pool of workers that run elsewhere, at `addresses` (``host:port``): over TLS with
        `tls` (the pool's client certificate is required by the workers), or in plain TCP with
        ``insecure=True`` (loopback or trusted networks only). Each worker is asked for its
        plugins and capacity (``WorkerError`` when one does not answer within `start_timeout`).
        The pool cannot kill a remote worker: a poll that misses its deadline ends its stream
        and closes it on the worker as far as the worker answers; a worker or channel that
        fails ends its streams with ``WORKER_UNREACHABLE``."""
        _require_grpc()
        if isinstance(addresses, str):
            addresses = [addresses]
        addresses = list(addresses)
        if not addresses or not all(isinstance(a, str) and a for a in addresses):
            raise ValueError("addresses must be a non-empty list of 'host:port' strings")
        if tls is not None and not isinstance(tls, TLSCredentials):
            raise TypeError(f"tls must be TLSCredentials, not {type_name(type(tls))}")
        if (tls is None) == (not insecure):
            raise ValueError("give tls=TLSCredentials(...) or insecure=True (and not both)")
        self = cls.__new__(cls)
        self._callables = {}
        self._keep = []
        self._specs = {}
        core = _Core(
            poll_timeout=_timeout(poll_timeout, 30.0, "poll_timeout"),
            cancel_grace=_grace(cancel_grace),
            start_timeout=_timeout(start_timeout, 30.0, "start_timeout"),
            logger=logger if logger is not None else logging.getLogger("vanzel_plugin_runner"),
        )
        self._core = core
        self._finalizer = weakref.finalize(self, _Core.shutdown, core)
        credentials = tls.channel_credentials() if tls is not None else None
        try:
            from ._client import WorkerClient

            deadline = time.monotonic() + core.start_timeout
            served: Optional[Set[str]] = None
            for address in addresses:
                worker = _Worker(f"worker at {address}", address, 1)
                worker.client = WorkerClient(address, credentials=credentials)
                with core.lock:
                    core.workers.append(worker)
                info = _describe_remote(worker, deadline, core.start_timeout)
                worker.pid = int(info.pid) if info.pid else None
                worker.capacity = max(1, int(info.max_streams or 1))
                names = set(info.plugins)
                served = names if served is None else served & names
            core.plugins = tuple(sorted(served or ()))
            with core.lock:
                for worker in core.workers:
                    worker.ready = True
                core.dispatch_locked()
        except BaseException:
            self.close()
            raise
        return self

    # ---- use ----

    @property
    def plugins(self) -> Tuple[str, ...]:
        """The names of the plugins that ``start`` accepts."""
        return self._core.plugins

    @property
    def worker_pids(self) -> List[int]:
        """The pids of the workers that take streams now (a replacement once it answers; of
        remote workers, the pids they gave)."""
        with self._core.lock:
            return [w.pid for w in self._core.workers if w.pid is not None and w.ready and not w.dead]

    @property
    def closed(self) -> bool:
        return self._core.closed

    def start(self, plugin: Union[str, Callable[..., Any]], context: DispatchContext,
              params: Optional[Mapping[str, str]] = None) -> IsolatedStream:
        """Starts a stream of `plugin` (a name of this pool, or a callable it was given) and
        returns it at once; it waits in the queue for a free worker slot (first in, first out),
        and its plugin is called at its first poll. A stream holds its slot until it ends or is
        closed: close one that is not polled to its end (``with`` does)."""
        core = self._core
        if isinstance(plugin, str):
            name = plugin
        elif callable(plugin):
            found = self._callables.get(id(plugin))
            if found is None:
                spec = None
                try:
                    spec = _plugin_spec(plugin)[0]
                except ValueError:
                    pass
                found = next((n for n, s in self._specs.items() if s == spec), None)
            if found is None:
                raise ValueError(f"{type_name(type(plugin))} {plugin!r} is not a plugin of this pool")
            name = found
        else:
            raise TypeError(f"plugin must be a name or a callable, not {type_name(type(plugin))}")
        if name not in core.plugins:
            raise ValueError(f"no plugin named {name!r} in this pool (it has {', '.join(core.plugins)})")
        if not isinstance(context, DispatchContext):
            raise TypeError(f"context must be a DispatchContext, not {type_name(type(context))}")
        checked = validate_params(params, allow_none=True)
        stream = IsolatedStream(self, core, name, context, checked)
        with core.lock:
            if core.closed:
                raise RuntimeError("the pool is closed")
            core.streams.add(stream)
            core.queue.append(stream)
            core.dispatch_locked()
        return stream

    def close(self) -> None:
        """Closes every stream, ends and reaps the workers, removes their sockets. Idempotent."""
        self._finalizer()

    def __enter__(self) -> "Pool":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        core = self._core
        state = "closed" if core.closed else f"{len(core.workers)} workers, {len(core.queue)} queued"
        return f"<Pool {', '.join(core.plugins)}: {state}>"


def _describe_remote(worker: _Worker, deadline: float, start_timeout: float) -> Any:
    last: Optional[BaseException] = None
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise WorkerError(
                f"{worker.label} did not answer within {start_timeout} s"
                + (f": {_status(last).name}: {_details(last)}" if last is not None else "")
            )
        try:
            return worker.client.describe(timeout=min(remaining, _CALL_TIMEOUT))
        except grpc.RpcError as exc:
            last = exc
        except Exception as exc:  # another protocol version
            raise WorkerError(f"{worker.label}: {exc}") from None
            time.sleep(min(0.1, max(remaining, 0.0)))


def _count(value: Any, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type_name(type(value))}")
    if value < 1:
        raise ValueError(f"{name} must be at least 1, not {value}")
    return value


def _grace(value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"cancel_grace must be a number of seconds, not {type_name(type(value))}")
    grace = float(value)
    if not 0.0 <= grace < float("inf"):
        raise ValueError(f"cancel_grace must be a finite number of seconds >= 0, not {value!r}")
    return grace


def _private_folder() -> str:
    """A folder for the workers' sockets that only this user can enter. A Unix socket's path
    is limited to about 100 bytes, so a long temporary folder gives way to /tmp."""
    base = tempfile.gettempdir()
    if len(base) > 60 and os.path.isdir("/tmp"):
        base = "/tmp"
    folder = tempfile.mkdtemp(prefix="vanzel-pool-", dir=base)
    os.chmod(folder, 0o700)
    return folder
