"""Runs code in subinterpreters of the configurations that this interpreter offers; imported by
the child processes of test_interpreters_and_threads.py, each scenario in a process of its own."""

import contextlib
import os
import sys
import tempfile

# name: (lock, allocator, whether the interpreter itself checks its extensions)
CONFIGS = {
    "legacy": ("shared", "shared", False),
    "checked": ("shared", "shared", True),
    "own allocator": ("shared", "own", True),
    "own lock": ("own", "shared", False),
    "isolated": ("own", "own", True),
}


def available_configs():
    """Before 3.12 a subinterpreter always shares the main one's lock and allocator."""
    return list(CONFIGS) if sys.version_info >= (3, 12) else ["legacy"]


def _settings(config):
    import _interpreters

    lock, allocator, checked = CONFIGS[config]
    return _interpreters.new_config(
        "legacy", gil=lock, use_main_obmalloc=allocator == "shared",
        check_multi_interp_extensions=checked,
    )  # fmt: skip


@contextlib.contextmanager
def alive(config):
    """A new subinterpreter that exists while the block runs in the calling one; of `config` from
    3.13, of the interpreter's default configuration before."""
    if sys.version_info >= (3, 13):
        import _interpreters

        interp = _interpreters.create(_settings(config))
    else:
        import _xxsubinterpreters as _interpreters

        interp = _interpreters.create()
    try:
        yield interp
    finally:
        _interpreters.destroy(interp)


def run(code, config):
    """Runs `code` in a new subinterpreter of `config`, destroyed afterwards; returns "ok" or
    "<exception type>: <message>" for what the code raised."""
    lock, allocator, checked = CONFIGS[config]
    fd, path = tempfile.mkstemp()
    os.close(fd)
    wrapped = (
        "try:\n"
        + "".join(f"    {line}\n" for line in code.splitlines())
        + "    outcome = 'ok'\n"
        "except BaseException as error:\n"
        "    outcome = f'{type(error).__name__}: {error}'\n"
        f"with open({path!r}, 'w') as file:\n"
        "    file.write(outcome)\n"
    )
    try:
        if sys.version_info >= (3, 13):
            import _interpreters

            with alive(config) as interp:
                _interpreters.run_string(interp, wrapped)
        elif sys.version_info >= (3, 12):
            import _testcapi

            _testcapi.run_in_subinterp_with_config(
                wrapped, use_main_obmalloc=allocator == "shared", allow_fork=True, allow_exec=True,
                allow_threads=True, allow_daemon_threads=True,
                check_multi_interp_extensions=checked, gil=2 if lock == "own" else 1,
            )  # fmt: skip
        else:
            import _testcapi

            _testcapi.run_in_subinterp(wrapped)
        with open(path) as file:
            return file.read()
    finally:
        os.unlink(path)


# What a subinterpreter does with the module. It also hunts a clash of type version tags: from
# 3.12 heap types are numbered per interpreter, so one of a few thousand plugin classes with an
# `entity_id` slot gets the number of ResidueRef, and a function specialised on that class would
# then read a ResidueRef's record as an object pointer.
PLUGIN_CODE = """\
import vanzel_plugin_sdk as m
refs = [m.ResidueRef(3, 4), m.ResidueRef(5, 6)]
reader = "def read(obj):\\n    return obj.entity_id\\n"
for k in range(3000):
    cls = type(f"Plain{k}", (), {"__slots__": ("entity_id",)})
    plain = cls()
    plain.entity_id = k
    space = {}
    exec(reader, space)
    read = space["read"]
    for _ in range(100):
        assert read(plain) == k
    try:
        assert [read(r) for r in refs] == [3, 5], (k, [read(r) for r in refs])
    except TypeError:
        pass  # the attribute cache gave the plugin class's descriptor, which refuses ours
ctx = m.DispatchContext(1, refs)
assert [(r.entity_id, r.residue_index) for r in ctx.selection] == [(3, 4), (5, 6)]
report = m.ScoreReport(["a"], [0.5], [m.ResidueTermScores(1, 2, [0.25])])
outcome = m.PollOutcome.final_(b"x", score=report)
assert outcome.score.per_residue_terms[0].terms == [0.25]
assert m.PollOutcome.error("c", "m", {"k": "v"}).error_details == {"k": "v"}
try:
    m.ResidueRef(-1, 0)
except Exception:
    pass
"""

# What a subinterpreter does with vanzel_plugin_wire, imported first (it imports
# vanzel_plugin_sdk itself): encode and decode, to_builtins, and pickling and copying through the
# reducer that it gives the subinterpreter's own copyreg.
WIRE_CODE = """\
import copy, pickle
import vanzel_plugin_wire as wire
import vanzel_plugin_sdk as m
report = m.ScoreReport(["a"], [0.5], [m.ResidueTermScores(1, 2, [0.25])], [m.BonusContribution("k", 1.5)])
outcome = m.PollOutcome.final_(b"x", score=report)
again = wire.decode_poll_outcome(wire.encode(outcome))
assert type(again) is m.PollOutcome and again is not outcome
assert wire.to_builtins(again) == wire.to_builtins(outcome)
assert wire.to_builtins(again)["score"]["per_residue_terms"] == [{"entity_id": 1, "residue_index": 2, "terms": [0.25]}]
assert pickle.loads(pickle.dumps(outcome)).score.bonus_breakdown[0].value == 1.5
assert copy.deepcopy(m.PollOutcome.error("c", "m", {"k": "v"})).error_details == {"k": "v"}
selection = wire.to_builtins(m.DispatchContext(1, [m.ResidueRef(5, 6)]))["selection"]
assert selection == [{"entity_id": 5, "residue_index": 6}]
try:
    wire.decode_residue_ref(b"\\xff")
    raise AssertionError("not refused")
except ValueError:
    pass
"""
CODES = {"plugin": PLUGIN_CODE, "wire": WIRE_CODE}


def main_works():
    """The main interpreter's own use of the module, as plain values."""
    import vanzel_plugin_sdk as m

    ctx = m.DispatchContext(2, [m.ResidueRef(7, 8)])
    report = m.ScoreReport(["t"], [1.5], [m.ResidueTermScores(1, 2, [0.5])])
    outcome = m.PollOutcome.checkpoint(b"a", 0.5, "s", report)
    try:
        m.PollOutcome()
    except TypeError as error:
        refused = str(error)
    return [
        (ctx.focused_entity_id, [(r.entity_id, r.residue_index) for r in ctx.selection]),
        (outcome.kind, outcome.score.per_residue_terms[0].terms),
        refused,
    ]


def main_wire_works():
    """The main interpreter's own use of vanzel_plugin_wire, as plain values."""
    import pickle

    import vanzel_plugin_sdk as m
    import vanzel_plugin_wire as wire

    outcome = m.PollOutcome.checkpoint(b"a", 0.5, "s", m.ScoreReport(["t"], [1.5], []))
    return [wire.to_builtins(wire.decode_poll_outcome(wire.encode(outcome))), pickle.loads(pickle.dumps(outcome)).stage]


def scenario(order, config, code="plugin"):
    """Prints one line per step: what each subinterpreter's run of `code` (a key of CODES) gave,
    and whether the main interpreter still reads right after it (and, for the wire code, still
    encodes, decodes and pickles)."""
    expected_main = [(2, [(7, 8)]), ("checkpoint", [0.5]),
                     "cannot create 'vanzel_plugin_sdk.PollOutcome' instances"]  # fmt: skip
    expected_wire = [
        {"kind": "checkpoint", "assembly": b"a", "progress": 0.5, "stage": "s",
         "score": {"term_names": ["t"], "whole_pose_terms": [1.5], "per_residue_terms": [], "bonus_breakdown": []},
         "error_code": None, "error_message": None, "error_details": {}},
        "s",
    ]  # fmt: skip

    def main():
        works = main_works() == expected_main
        return works and main_wire_works() == expected_wire if code == "wire" else works

    if order == "subinterpreter first":
        print("sub:", run(CODES[code], config))
    print("main:", main())
    for _ in range(2):
        print("sub:", run(CODES[code], config))
        print("main:", main())
