"""How the leak loops measure: calls repeated in windows of ROUNDS and 3 * ROUNDS, so that a
one-time cost cancels and a leak of b bytes a call shows as 2 * ROUNDS * b, read from the
reference counts of what a call touches, tracemalloc, glibc's heap and, on a debug build, the
interpreter's reference total."""

import ctypes
import ctypes.util
import gc
import sys

# 500 calls a window: the smallest block lost a call (32 bytes) shows as 32,000 bytes, far over
# BOUND, and a reference lost a call as 1,000, far over REFTOTAL_BOUND.
WARMUP = 100
ROUNDS = 500
BOUND = 2048
REFTOTAL_BOUND = 64
ATTEMPTS = 3
DEBUG_INTERPRETER = hasattr(sys, "gettotalrefcount")


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost"
    )]  # fmt: skip


def native_heap_in_use():
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    libc.mallinfo2.restype = MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def run(call, rounds):
    for _ in range(rounds):
        try:
            call()
        except (TypeError, OverflowError, ValueError, BufferError, MemoryError):
            pass


def window_growth(call, measure, bound=BOUND):
    """How much more `measure` grows over 3 * ROUNDS calls than over ROUNDS calls. A one-time
    cost (a cache filled, a table resized) or a cost per window cancels; a leak of b bytes a call
    shows as 2 * ROUNDS * b. Something else in the process can still allocate during one window
    only (pytest-xdist's thread that takes the controller's messages, a table of the interpreter
    resized once): a growth over `bound` is measured again, up to ATTEMPTS times, and the
    smallest counts. A leak grows every window, so it shows in each attempt."""
    least = None
    for _ in range(ATTEMPTS):
        growths = []
        for rounds in (ROUNDS, 3 * ROUNDS):
            gc.collect()
            before = measure()
            run(call, rounds)
            gc.collect()
            growths.append(measure() - before)
        growth = growths[1] - growths[0]
        least = growth if least is None else min(least, growth)
        if least <= bound:
            break
    return least


def reference_total_growth(call):
    """The growth of sys.gettotalrefcount() as window_growth measures it (0 where the interpreter
    is not a debug build)."""
    return window_growth(call, sys.gettotalrefcount, REFTOTAL_BOUND) if DEBUG_INTERPRETER else 0
