"""A native host embedding CPython: register the linked module, start the runtime, import the
module and a plugin, make contexts and read every outcome through the host's API, finalise, and
again; every round must read the same as this process does through the properties."""

import sys
from pathlib import Path

import pytest

import vanzel_plugin_sdk as sdk
from conftest import run_native_host, sanitizer_reported

HERE = Path(__file__).resolve().parent
EXAMPLES = HERE.parent / "examples"
ROUNDS = 4

sys.path.insert(0, str(EXAMPLES))
import plugins  # noqa: E402

sys.path.remove(str(EXAMPLES))


@pytest.fixture(scope="module")
def host(native_hosts):
    return native_hosts / "host"


def run_host(host, *args):
    return run_native_host(host, *args, folders=(Path(sdk.__file__).parent, EXAMPLES))


# ---- the same reads in Python ----------------------------------------------------------------


def read_score(score):
    if score is None:
        return None
    rows = [(r.entity_id, r.residue_index, r.terms) for r in score.per_residue_terms]
    bonuses = [(b.kind, b.value) for b in score.bonus_breakdown]
    return (score.term_names, score.whole_pose_terms, rows, bonuses)


def read_outcome(o):
    return (
        o.kind, o.assembly, o.progress, o.stage, read_score(o.score),
        o.error_code, o.error_message, o.error_details,
    )  # fmt: skip


def trigger(focused):
    selection = [sdk.ResidueRef(1, i) for i in (41, 42, 43)]
    mask = [sdk.ResidueRef(1, 42), sdk.ResidueRef(1, 43), sdk.ResidueRef(2, 7)]
    return sdk.DispatchContext(1 if focused else None, selection, mask)


def run(name, focused):
    ctx = trigger(focused)
    residues = lambda rs: [(r.entity_id, r.residue_index) for r in rs]  # noqa: E731
    read_ctx = (ctx.focused_entity_id, residues(ctx.selection), residues(ctx.designable))
    return (name, read_ctx, [read_outcome(o) for o in getattr(plugins, name)(ctx)])


def refusal(call, *args):
    try:
        call(*args)
    except Exception as error:  # noqa: BLE001
        return (type(error).__name__, str(error))
    return "no exception"


def expected_round():
    return repr(
        (
            run("redesign", True),
            run("unsupported", False),
            refusal(sdk.PollOutcome),
            refusal(sdk.ResidueRef, -1, 2),
            refusal(sdk.DispatchContext, 1, None),
        )
    )


def test_every_round_of_a_restarted_runtime_reads_the_same(host):
    result = run_host(host, ROUNDS)
    assert result.returncode == 0, result.stderr
    assert not sanitizer_reported(result.stderr), result.stderr
    expected = expected_round()
    assert result.stdout.splitlines() == [f"round {i}: {expected}" for i in range(1, ROUNDS + 1)]
    # The reads are the real thing: a final outcome with its score, and the refused calls.
    assert "'final'" in expected and "'NO_FOCUS'" in expected and "TypeError" in expected


def host_lines(host, mode):
    """The lines that the host prints in `mode`, which it must end normally."""
    result = run_host(host, mode)
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


def test_a_runtime_without_room_for_an_exit_function_refuses_the_import(host):
    """The module forgets its objects in an exit function of the runtime; a host that has used up
    the runtime's exit functions gets ImportError, and a later runtime imports it as usual."""
    assert host_lines(host, "exit-functions-full") == [
        "full: ImportError: module vanzel_plugin_sdk cannot be loaded: the runtime has no room left for its exit function",
        "fresh runtime: imported",
    ]


def test_running_out_of_memory_in_a_host_raises_memory_error_and_the_host_goes_on(host):
    """The host makes every allocation of the interpreter's object and memory domains fail
    (`PyMem_SetAllocator`) while it reads two properties, calls a constructor and calls the wire
    API: each raises MemoryError or, needing no such memory, succeeds (the pending outcome
    encoded once); the process lives, and once the allocators are restored the same calls give
    whole values and the runtime finalises."""
    lines = host_lines(host, "out-of-memory")
    # A refusal's ValueError needs its text: some interpreters' PyErr_SetString leaves the
    # MemoryError of making it, older ones set the ValueError without any text.
    refusal = "decode_poll_outcome refused: "
    assert lines[5] in (refusal + "MemoryError", refusal + "ValueError"), lines
    assert lines[:5] + lines[6:] == [
        "kind: MemoryError",
        "terms: MemoryError",
        "ResidueTermScores(): MemoryError",
        # The wire API: encoding an object and decoding a record take no memory of the
        # interpreter's; a refusal's ValueError and a new context do.
        "encode_object: a value",
        "decode_dispatch_context: a value",
        "make_dispatch_context: MemoryError",
        "afterwards: ('pending', [0.5, 1.5], [0.5, 1.5])",
        "wire afterwards: (b'\\n\\x00', (5, [(1, 2)], []), 'ValueError', 'Error.code: invalid UTF-8 at byte 4')",
    ]
