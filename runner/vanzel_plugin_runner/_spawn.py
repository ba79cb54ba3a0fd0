"""Starting a local worker process: its standard input a pipe that the pool holds, its output
(stdout and stderr) one pipe that the pool reads, in a session of its own, with none of the
pool's other file descriptors.

No handler registered with ``pthread_atfork`` may run in the new process. grpcio registers some:
in the child they restart gRPC's poller thread, which then finds its epoll descriptor closed (the
child closes every descriptor before it runs the worker) and aborts the child before the worker
starts (seen as about 1 start in 100 with the pool's channels busy). From Python 3.10 on,
``subprocess`` starts a process with ``vfork``, which runs no such handler; before 3.10 it calls
``fork``, so there the process is started with ``os.posix_spawn`` (glibc's runs no handler either).
"""

from __future__ import annotations

import errno
import fcntl
import io
import os
import shutil
import signal
import subprocess
import sys
from typing import IO, List, Mapping, Optional, Sequence, Tuple

# The signals whose disposition the pool's interpreter changed (it ignores both) and a new
# process gets back at their default, as subprocess's restore_signals does.
_RESTORED_SIGNALS = (signal.SIGPIPE, signal.SIGXFSZ)


class SpawnedProcess:
    """What the pool uses of a started worker: its pid, the write end of its standard input, the
    read end of its output, and ``wait()`` (its exit status, or minus the signal that ended it)."""

    def __init__(self, pid: int, stdin: IO[bytes], stdout: IO[bytes]) -> None:
        self.pid = pid
        self.stdin: Optional[IO[bytes]] = stdin
        self.stdout: Optional[IO[bytes]] = stdout
        self.returncode: Optional[int] = None

    def wait(self) -> int:
        if self.returncode is None:
            try:
                _, status = os.waitpid(self.pid, 0)
            except ChildProcessError:  # SIGCHLD ignored: the kernel reaped it, its status is lost
                status = 0
            self.returncode = os.waitstatus_to_exitcode(status)
        return self.returncode


def spawn_worker(command: Sequence[str], env: Optional[Mapping[str, str]]) -> "subprocess.Popen[bytes] | SpawnedProcess":
    """Starts `command` (its first item a path, or a name looked up on the PATH of `env`, or of this
    process when `env` is None). OSError when it cannot be started."""
    if sys.version_info >= (3, 10):
        return subprocess.Popen(
            command,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            env=env,
            close_fds=True,
            start_new_session=True,
        )
    return _posix_spawn(command, env)


def _posix_spawn(command: Sequence[str], env: Optional[Mapping[str, str]]) -> SpawnedProcess:
    environment = dict(os.environ if env is None else env)
    executable = command[0]
    if os.sep not in executable:
        found = shutil.which(executable, path=environment.get("PATH", os.defpath))
        if found is None:
            raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), executable)
        executable = found
    opened: List[int] = []
    try:
        stdin_read, stdin_write = _pipe(opened)
        output_read, output_write = _pipe(opened)
        actions: List[Tuple[int, ...]] = [
            (os.POSIX_SPAWN_DUP2, stdin_read, 0),
            (os.POSIX_SPAWN_DUP2, output_write, 1),
            (os.POSIX_SPAWN_DUP2, output_write, 2),
        ]
        # Descriptors that would survive the exec (Python's own never do: PEP 446).
        actions += [(os.POSIX_SPAWN_CLOSE, fd) for fd in _inheritable_descriptors() if fd > 2]
        pid = os.posix_spawn(
            executable, list(command), environment, file_actions=actions, setsid=True,
            setsigmask=(), setsigdef=_RESTORED_SIGNALS,
        )  # fmt: skip
    except BaseException:
        for fd in opened:
            os.close(fd)
        raise
    os.close(stdin_read)
    os.close(output_write)
    return SpawnedProcess(pid, io.open(stdin_write, "wb"), io.open(output_read, "rb"))


def _pipe(opened: List[int]) -> Tuple[int, int]:
    """A pipe (close-on-exec) whose ends are above the standard descriptors, so that the child's
    dup2 onto 0, 1 or 2 always makes a new, inheritable descriptor (an older C library leaves a
    dup2 of a descriptor onto itself close-on-exec)."""
    ends = []
    for fd in os.pipe():
        opened.append(fd)
        if fd <= 2:  # only where this process has closed one of 0-2
            raised = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 3)
            opened.remove(fd)
            os.close(fd)
            opened.append(raised)
            fd = raised
        ends.append(fd)
    return ends[0], ends[1]


def _inheritable_descriptors() -> List[int]:
    try:
        candidates = [int(name) for name in os.listdir("/proc/self/fd")]
    except FileNotFoundError:  # no /proc: every descriptor this process may have
        candidates = list(range(min(os.sysconf("SC_OPEN_MAX"), 1 << 16)))
    found = []
    for fd in candidates:
        try:
            if os.get_inheritable(fd):
                found.append(fd)
        except OSError:  # not open (the listing's own descriptor, or one closed meanwhile)
            pass
    return found
