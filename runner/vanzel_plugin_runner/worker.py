"""The worker process: serves the plugins named at its start over the PluginWorker service.

    python -m vanzel_plugin_runner.worker --plugin NAME=MODULE:ATTR [--plugin ...]
        [--entry-points GROUP] [--path DIR ...]
        (--socket PATH | --listen HOST:PORT (--tls-cert F --tls-key F --tls-client-ca F | --insecure))
        [--max-streams N] [--memory-limit BYTES] [--max-message-bytes N] [--parent-pid PID]
        [--cancel-grace SECONDS]

(the console script `vanzel-plugin-worker`). A client names a plugin by NAME only; the plugins
are imported at start, and a load failure exits with status 2 and a one-line message.

- `--socket PATH`: a Unix socket, in a folder that only this user may enter (mode 0700, refused
  otherwise).
- `--listen HOST:PORT`: TLS with client certificates required; plain TCP only with `--insecure`,
  which is refused unless HOST is a loopback address: a worker reachable from other machines
  always asks for a client certificate.
- `--parent-pid PID`: the worker dies with its parent: the kernel's parent-death signal
  (SIGKILL), an immediate exit when the parent is already gone, and a thread that exits the
  process when its standard input (which the parent holds open) reaches EOF; plugins then get
  /dev/null as standard input.
- `--memory-limit BYTES`: the address-space limit (RLIMIT_AS), set before the plugins are
  imported; a MemoryError from a plugin's step exits the worker at once with status 86
  (`EXIT_MEMORY_LIMIT`), so that every stream of it ends as the worker's death at its cap.
- Plugin output: `sys.stdout` and `sys.stderr` become writers that prefix each line written
  during a step with `\\x1e<plugin>\\x1f<stream id>\\x1f`; other lines are written unmarked.
- gRPC's fork support is off in the worker (`GRPC_ENABLE_FORK_SUPPORT=0`, which the processes
  that plugins start inherit): a plugin's `subprocess` call starts its program whatever gRPC does.
- SIGTERM (or SIGINT) stops the worker cleanly: health turns NOT_SERVING, calls in flight get a
  moment to finish, every stream is closed, and the process exits with status 0.
"""

from __future__ import annotations

import argparse
import ctypes
import ctypes.util
import functools
import importlib
import io
import ipaddress
import os
import signal
import stat
import sys
import threading
from concurrent import futures
from typing import Any, Callable, Dict, List, Optional, Sequence, TextIO, Tuple

EXIT_USAGE = 2
EXIT_MEMORY_LIMIT = 86

MARK = "\x1e"
SEPARATOR = "\x1f"
# How long a stopping worker waits for plugin steps still running.
STEP_SHUTDOWN_SECONDS = 5.0
# A partial line longer than this is written out as a line of its own.
MAX_PENDING_LINE = 64 * 1024

_PR_SET_PDEATHSIG = 1
_M_ARENA_MAX = -8


class UsageError(Exception):
    """A bad argument or a plugin that cannot be loaded: exit status 2 with this message."""


# ---- plugin output ----------------------------------------------------------------------------

_write_lock = threading.Lock()


class _BinaryView(io.RawIOBase):
    """`sys.stdout.buffer` of a marked writer: bytes written as UTF-8 text (invalid bytes
    escaped), through the same marking."""

    def __init__(self, text: "MarkedWriter") -> None:
        super().__init__()
        self._text = text

    def writable(self) -> bool:
        return True

    def write(self, data: Any) -> int:
        view = memoryview(data).cast("B")
        self._text.write(bytes(view).decode("utf-8", "backslashreplace"))
        return len(view)

    def flush(self) -> None:
        self._text.flush()

    def fileno(self) -> int:
        return self._text.fileno()


class MarkedWriter(io.TextIOBase):
    """A text stream over file descriptor `fd` that writes whole lines, each line written during
    a plugin's step prefixed with that step's mark (`current_stream`). A partial line waits (per
    thread) for its end, a flush, or MAX_PENDING_LINE characters; lines from all writers go out
    one `write` at a time under one lock, so that they do not interleave."""

    def __init__(self, fd: int, name: str, current: Callable[[], Optional[Tuple[str, int]]]) -> None:
        super().__init__()
        self._fd = fd
        self._name = name
        self._current = current
        self._pending = threading.local()
        self.buffer = _BinaryView(self)

    @property
    def name(self) -> str:
        return self._name

    @property
    def encoding(self) -> str:  # type: ignore[override]
        return "utf-8"

    @property
    def errors(self) -> str:  # type: ignore[override]
        return "backslashreplace"

    def writable(self) -> bool:
        return True

    def isatty(self) -> bool:
        return False

    def fileno(self) -> int:
        return self._fd

    def _prefix(self, mark: Optional[Tuple[str, int]]) -> str:
        if mark is None:
            return ""
        return f"{MARK}{mark[0]}{SEPARATOR}{mark[1]}{SEPARATOR}"

    def write(self, text: str) -> int:
        if not isinstance(text, str):
            raise TypeError(f"write() argument must be str, not {type(text).__name__}")
        if not text:
            return 0
        mark = self._current()
        pending = getattr(self._pending, "line", None)
        if pending is not None and pending[0] != mark:
            self._emit([(pending[0], pending[1])])
            pending = None
        start = pending[1] if pending is not None else ""
        pieces = (start + text).split("\n")
        lines = [(mark, piece) for piece in pieces[:-1]]
        rest = pieces[-1]
        if len(rest) > MAX_PENDING_LINE:
            lines.append((mark, rest))
            rest = ""
        self._pending.line = (mark, rest) if rest else None
        if lines:
            self._emit(lines)
        return len(text)

    def flush(self) -> None:
        pending = getattr(self._pending, "line", None)
        if pending is not None:
            self._pending.line = None
            self._emit([pending])

    def _emit(self, lines: List[Tuple[Optional[Tuple[str, int]], str]]) -> None:
        out = []
        for mark, line in lines:
            if mark is None and line.startswith(MARK):
                line = "\\x1e" + line[1:]  # an unmarked line cannot pass for a marked one
            out.append(self._prefix(mark) + line + "\n")
        data = "".join(out).encode("utf-8", "backslashreplace")
        with _write_lock:
            view = memoryview(data)
            while view:
                try:
                    written = os.write(self._fd, view)
                except InterruptedError:
                    continue
                except OSError:
                    return  # the reader is gone: the output is lost, the worker goes on
                view = view[written:]


def mark_output(current: Callable[[], Optional[Tuple[str, int]]]) -> None:
    """Replaces sys.stdout and sys.stderr with marked writers over fds 1 and 2."""
    for stream in (sys.stdout, sys.stderr):
        try:
            if stream is not None:
                stream.flush()
        except (OSError, ValueError):
            pass
    sys.stdout = MarkedWriter(1, "<stdout>", current)
    sys.stderr = MarkedWriter(2, "<stderr>", current)


# ---- arguments --------------------------------------------------------------------------------


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not value >= 0.0:
        raise argparse.ArgumentTypeError(f"must be a number of seconds >= 0, not {text}")
    return value


def parser() -> argparse.ArgumentParser:
    parse = argparse.ArgumentParser(
        prog="vanzel-plugin-worker",
        description="Serves plugin streams over the PluginWorker gRPC service.",
    )
    parse.add_argument("--plugin", action="append", default=[], metavar="NAME=MODULE:ATTR",
                       help="a plugin served under NAME (repeatable)")
    parse.add_argument("--entry-points", action="append", default=[], metavar="GROUP",
                       help="serve every entry point of GROUP under its name (repeatable)")
    parse.add_argument("--path", action="append", default=[], metavar="DIR",
                       help="a folder put at the front of sys.path before plugins load (repeatable)")
    where = parse.add_mutually_exclusive_group(required=True)
    where.add_argument("--socket", metavar="PATH", help="listen on a Unix socket (in a folder of mode 0700)")
    where.add_argument("--listen", metavar="HOST:PORT", help="listen on TCP (TLS with client certificates)")
    parse.add_argument("--tls-cert", metavar="FILE", help="the server's certificate chain (PEM)")
    parse.add_argument("--tls-key", metavar="FILE", help="the server's private key (PEM)")
    parse.add_argument("--tls-client-ca", metavar="FILE", help="the CA certificates that clients' certificates must chain to")
    parse.add_argument("--insecure", action="store_true", help="plain TCP (loopback only)")
    parse.add_argument("--max-streams", type=_positive, default=1, metavar="N", help="streams run at once (1)")
    parse.add_argument("--memory-limit", type=_positive, metavar="BYTES", help="the address-space limit")
    parse.add_argument("--max-message-bytes", type=_positive, metavar="N",
                       help="the largest request accepted (64 MiB)")
    parse.add_argument("--parent-pid", type=_positive, metavar="PID", help="die with this parent process")
    parse.add_argument("--cancel-grace", type=_seconds, default=5.0, metavar="SECONDS",
                       help="how long a cancelled plugin may go on (5.0)")
    return parse  # fmt: skip


def split_address(text: str) -> Tuple[str, int]:
    """HOST:PORT (an IPv6 host in brackets) as (host, port)."""
    host, colon, port_text = text.rpartition(":")
    if not colon or not host or not port_text.isdigit() or not 0 <= int(port_text) <= 65535:
        raise UsageError(f"--listen takes HOST:PORT, not {text!r}")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    return host, int(port_text)


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def check_socket_folder(path: str) -> None:
    """The socket's folder must exist, belong to this user and be closed to everyone else."""
    folder = os.path.dirname(os.path.abspath(path))
    try:
        info = os.stat(folder)
    except OSError as error:
        raise UsageError(f"the socket's folder {folder!r} cannot be used: {error.strerror}") from None
    if not stat.S_ISDIR(info.st_mode):
        raise UsageError(f"the socket's folder {folder!r} is not a folder")
    if info.st_uid != os.geteuid() or info.st_mode & 0o077:
        raise UsageError(
            f"the socket's folder {folder!r} must belong to this user with mode 0700, "
            f"not mode {stat.S_IMODE(info.st_mode):04o}"
        )
    if len(os.fsencode(os.path.abspath(path))) > 107:
        raise UsageError(f"the socket path {path!r} is longer than a Unix socket address allows")


# ---- plugins ----------------------------------------------------------------------------------


def _one_line(error: BaseException) -> str:
    text = " ".join(str(error).split())
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def _resolve(spec: str) -> Callable[..., Any]:
    module_name, colon, attr = spec.partition(":")
    if not colon or not module_name or not attr:
        raise UsageError(f"a plugin is MODULE:ATTR, not {spec!r}")
    module = importlib.import_module(module_name)
    target: Any = module
    for part in attr.split("."):
        target = getattr(target, part)
    if not callable(target):
        raise UsageError(f"{spec} is {type(target).__name__}, not a callable")
    return target  # type: ignore[no-any-return]


def _valid_name(name: str) -> bool:
    return bool(name) and all(c.isprintable() and c not in (MARK, SEPARATOR) for c in name)


def load_plugins(specs: Sequence[str], groups: Sequence[str]) -> Dict[str, Callable[..., Any]]:
    plugins: Dict[str, Callable[..., Any]] = {}

    def add(name: str, load: Callable[[], Callable[..., Any]], where: str) -> None:
        if not _valid_name(name):
            raise UsageError(f"{name!r} is not a plugin name (printable characters, not empty)")
        if name in plugins:
            raise UsageError(f"two plugins are named {name!r}")
        try:
            plugins[name] = load()
        except UsageError:
            raise
        except KeyboardInterrupt:
            raise
        except BaseException as error:  # noqa: B036 - an import may raise anything, SystemExit too
            raise UsageError(f"cannot load plugin {name!r} from {where}: {_one_line(error)}") from None

    for spec in specs:
        name, equals, target = spec.partition("=")
        if not equals:
            raise UsageError(f"--plugin takes NAME=MODULE:ATTR, not {spec!r}")
        add(name, functools.partial(_resolve, target), repr(target))
    for group in groups:
        for point in _entry_points(group):
            add(point.name, point.load, f"entry point {point.value!r} of group {group!r}")
    if not plugins:
        raise UsageError("no plugins: name them with --plugin or --entry-points")
    return plugins


def _entry_points(group: str) -> List[Any]:
    from importlib import metadata

    found = metadata.entry_points()
    if hasattr(found, "select"):
        return list(found.select(group=group))
    return list(found.get(group, ()))  # 3.9


# ---- the process ------------------------------------------------------------------------------


def die_with_parent(parent_pid: int) -> None:
    """SIGKILL when the parent dies, exit now if it has, and exit at EOF on standard input."""
    libc_name = ctypes.util.find_library("c")
    if libc_name and sys.platform.startswith("linux"):
        libc = ctypes.CDLL(libc_name, use_errno=True)
        libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    if os.getppid() != parent_pid:
        os._exit(0)
    watched = os.dup(0)
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.close(null)
    sys.stdin = open(0, "r", closefd=False)

    def watch() -> None:
        try:
            while os.read(watched, 4096):
                pass
        except OSError:
            pass
        os._exit(0)

    threading.Thread(target=watch, name="vanzel-parent-watch", daemon=True).start()


def cap_memory(limit: int) -> None:
    """Few malloc arenas (RLIMIT_AS counts every thread's arena), then the address-space cap."""
    import resource

    os.environ["MALLOC_ARENA_MAX"] = "2"  # for processes a plugin starts
    libc_name = ctypes.util.find_library("c")
    if libc_name:
        try:
            ctypes.CDLL(libc_name).mallopt(_M_ARENA_MAX, 2)
        except AttributeError:  # not glibc
            pass
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


def _sdk_version() -> str:
    try:
        from importlib import metadata

        return metadata.version("vanzel_plugin_sdk")
    except Exception:  # noqa: BLE001 - a version is only shown
        return ""


def _fail(message: str) -> "int":
    sys.stderr.write(f"vanzel-plugin-worker: {message}\n")
    sys.stderr.flush()
    return EXIT_USAGE


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = parser().parse_args(argv)
    if args.parent_pid is not None:
        die_with_parent(args.parent_pid)
    try:
        return _serve(args)
    except UsageError as error:
        return _fail(str(error))


def _serve(args: argparse.Namespace) -> int:
    if args.socket is not None:
        if args.tls_cert or args.tls_key or args.tls_client_ca or args.insecure:
            raise UsageError("--socket takes none of the TLS options or --insecure")
        check_socket_folder(args.socket)
    else:
        host, port = split_address(args.listen)
        tls = (args.tls_cert, args.tls_key, args.tls_client_ca)
        if args.insecure:
            if any(tls):
                raise UsageError("--insecure takes none of the TLS options")
            if not is_loopback(host):
                raise UsageError(
                    f"--insecure on {host!r}, which is not a loopback address: give --tls-cert, "
                    "--tls-key and --tls-client-ca"
                )
        elif not all(tls):
            raise UsageError("--listen needs --tls-cert, --tls-key and --tls-client-ca (or --insecure on loopback)")

    # Before gRPC starts: its fork handlers would abort a few of the processes that a plugin
    # starts, before their program runs (why: _spawn.py). Nothing of the worker's gRPC is used in
    # a forked child.
    os.environ["GRPC_ENABLE_FORK_SUPPORT"] = "0"
    import grpc

    from ._service import WorkerService, current_stream

    if args.memory_limit is not None:
        cap_memory(args.memory_limit)
    mark_output(current_stream)
    for folder in reversed(args.path):
        sys.path.insert(0, os.path.abspath(folder))
    plugins = load_plugins(args.plugin, args.entry_points)

    def memory_limit_reached() -> None:
        try:
            sys.stderr.write(f"vanzel-plugin-worker: a plugin ran out of memory under the cap of {args.memory_limit} bytes\n")
            sys.stderr.flush()
        finally:
            os._exit(EXIT_MEMORY_LIMIT)

    service = WorkerService(
        plugins, max_streams=args.max_streams, cancel_grace=args.cancel_grace, sdk_version=_sdk_version(),
        on_memory_error=memory_limit_reached if args.memory_limit is not None else None,
    )  # fmt: skip
    options: List[Tuple[str, Any]] = [("grpc.so_reuseport", 0)]
    if args.max_message_bytes is not None:
        options.append(("grpc.max_receive_message_length", args.max_message_bytes))
    # Polls of every stream, and room beside them for Cancel, UpdateStream, CloseStream, health.
    threads = args.max_streams + 4
    executor = futures.ThreadPoolExecutor(max_workers=threads, thread_name_prefix="vanzel-worker")
    server = grpc.server(
        executor,
        handlers=service.generic_handlers(), options=options, maximum_concurrent_rpcs=threads * 4,
    )  # fmt: skip
    if args.socket is not None:
        address = f"unix:{os.path.abspath(args.socket)}"
        old_mask = os.umask(0o077)
        try:
            bound = _bind(server.add_insecure_port, address)
        finally:
            os.umask(old_mask)
        shown = args.socket
    else:
        address = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
        if args.insecure:
            bound = _bind(server.add_insecure_port, address)
        else:
            credentials = grpc.ssl_server_credentials(
                [(_read(args.tls_key), _read(args.tls_cert))], root_certificates=_read(args.tls_client_ca),
                require_client_auth=True,
            )  # fmt: skip
            bound = _bind(lambda a: server.add_secure_port(a, credentials), address)
        shown = f"[{host}]:{bound}" if ":" in host else f"{host}:{bound}"

    stop = threading.Event()

    def on_signal(signum: int, frame: object) -> None:
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    server.start()
    sys.stderr.write(
        f"vanzel-plugin-worker {os.getpid()}: serving {', '.join(sorted(plugins))} on {shown}\n"
    )
    sys.stderr.flush()
    while not stop.wait(timeout=1.0):
        pass
    service.stop_serving()
    server.stop(grace=2.0).wait(timeout=5.0)
    service.close_all()
    sys.stdout.flush()
    sys.stderr.flush()
    # A plugin's step that does not return would hold the interpreter's exit (it joins the
    # executor's threads): the worker waits a moment for the steps, then exits without them.
    finished = threading.Thread(target=executor.shutdown, name="vanzel-worker-shutdown", daemon=True)
    finished.start()
    finished.join(timeout=STEP_SHUTDOWN_SECONDS)
    if finished.is_alive():
        os._exit(0)
    return 0


def _read(path: str) -> bytes:
    try:
        with open(path, "rb") as file:
            return file.read()
    except OSError as error:
        raise UsageError(f"cannot read {path!r}: {error.strerror}") from None


def _bind(add: Callable[[str], int], address: str) -> int:
    try:
        port = add(address)
    except RuntimeError as error:
        raise UsageError(f"cannot listen on {address}: {_one_line(error)}") from None
    if port == 0:
        raise UsageError(f"cannot listen on {address}")
    return port


if __name__ == "__main__":
    sys.exit(main())
