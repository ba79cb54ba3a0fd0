#!/usr/bin/env python3
"""What a PollOutcome costs on the wire from Python: a pickle round trip against msgspec and
against pickled frozen dataclasses of the same data.

    pip install msgspec                         # the peer; not a dependency of the module
    python3 benchmarks/wire_speed.py            # times the three round trips, prints the ratios
    python3 benchmarks/wire_speed.py --check    # builds and checks the cases, times nothing
    python3 benchmarks/wire_speed.py --repeat module 20   # one case 20 times, for callgrind

Runs in the current interpreter against the installed module (and vanzel_plugin_wire beside it,
whose import registers pickling). The record: `PollOutcome.final_` with a 4 KiB assembly and a
score of 20 term names, 20 whole-pose terms, 5,000 rows of 20 floats and 3 bonuses. One round
trip is dumps then loads, each case built once before timing:

- module: `pickle.loads(pickle.dumps(outcome, 5))`;
- msgspec: `decoder.decode(encoder.encode(outcome))`, `msgspec.msgpack` with a typed decoder, the
  same record as frozen `msgspec.Struct`s (rows, lists and details typed, so decoding builds the
  Structs again); `msgspec-array` is the same with `array_like=True` Structs (no field names
  on the wire), msgspec's fastest form;
- dataclass: `pickle.loads(pickle.dumps(outcome, 5))` of the same record as frozen dataclasses
  (with `slots=True` from 3.10) holding tuples, as in python_peers.py.

Every case is checked first: its round trip gives back a record equal to the original. Timing is
cases.measure's: samples of about 20 ms taken in turn, the median of each. For callgrind,
`--repeat CASE N` makes the case, then runs its round trip N times and nothing else that grows
with N: two runs with N and 2N counted by callgrind, the difference of their totals over N is
one round trip's instructions.
"""

import argparse
import pickle
import platform
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, Optional, Tuple

ROWS = 5000
TERMS = 20
ASSEMBLY = 4096
BONUSES = 3
TARGETS = {"msgspec": 1 / 10, "dataclass": 1 / 50}  # the module's time over the peer's, at most


def data() -> dict:
    """The plain values of the record (every float exact in single precision)."""
    return {
        "names": [f"term_{k}" for k in range(TERMS)],
        "totals": [k / 4 for k in range(TERMS)],
        "rows": [(1, i, [((i + k) % 64) / 8 for k in range(TERMS)]) for i in range(ROWS)],
        "bonuses": [(f"bonus_{k}", -0.5 * (k + 1)) for k in range(BONUSES)],
        "assembly": bytes(range(256)) * (ASSEMBLY // 256),
    }


# ---- the frozen dataclasses (module level, so that pickle finds them by name) -----------------

_OPTIONS = {"frozen": True, **({"slots": True} if sys.version_info >= (3, 10) else {})}


@dataclass(**_OPTIONS)
class DResidueTermScores:
    entity_id: int
    residue_index: int
    terms: tuple


@dataclass(**_OPTIONS)
class DBonusContribution:
    kind: str
    value: float


@dataclass(**_OPTIONS)
class DScoreReport:
    term_names: tuple
    whole_pose_terms: tuple
    per_residue_terms: tuple
    bonus_breakdown: tuple = ()


@dataclass(**_OPTIONS)
class DPollOutcome:
    kind: str
    assembly: Optional[bytes] = None
    score: Optional[DScoreReport] = None
    error_code: Optional[str] = None
    error_message: Optional[str] = None
    error_details: Optional[dict] = None


def dataclass_outcome(values: dict) -> DPollOutcome:
    score = DScoreReport(tuple(values["names"]), tuple(values["totals"]),
                         tuple(DResidueTermScores(e, i, tuple(t)) for e, i, t in values["rows"]),
                         tuple(DBonusContribution(k, v) for k, v in values["bonuses"]))
    return DPollOutcome("final", values["assembly"], score)


# ---- msgspec Structs of the same shape ----------------------------------------------------------


def msgspec_classes(array_like: bool):
    """(PollOutcome, ScoreReport, ResidueTermScores, BonusContribution) as frozen Structs."""
    import msgspec

    options = {"frozen": True, "array_like": array_like}

    class ResidueTermScores(msgspec.Struct, **options):
        entity_id: Optional[int]
        residue_index: Optional[int]
        terms: Tuple[float, ...]

    class BonusContribution(msgspec.Struct, **options):
        kind: str
        value: float

    class ScoreReport(msgspec.Struct, **options):
        term_names: Tuple[str, ...]
        whole_pose_terms: Tuple[float, ...]
        per_residue_terms: Tuple[ResidueTermScores, ...]
        bonus_breakdown: Tuple[BonusContribution, ...] = ()

    class PollOutcome(msgspec.Struct, **options):
        kind: str
        assembly: Optional[bytes] = None
        score: Optional[ScoreReport] = None
        error_code: Optional[str] = None
        error_message: Optional[str] = None
        error_details: Optional[Dict[str, str]] = None

    return PollOutcome, ScoreReport, ResidueTermScores, BonusContribution


def msgspec_outcome(values: dict, array_like: bool):
    outcome_t, score_t, row_t, bonus_t = msgspec_classes(array_like)
    score = score_t(tuple(values["names"]), tuple(values["totals"]),
                    tuple(row_t(e, i, tuple(t)) for e, i, t in values["rows"]),
                    tuple(bonus_t(k, v) for k, v in values["bonuses"]))
    return outcome_t("final", values["assembly"], score), outcome_t


def module_outcome(values: dict):
    import vanzel_plugin_wire  # noqa: F401  (registers pickling)
    from vanzel_plugin_sdk import BonusContribution, PollOutcome, ResidueTermScores, ScoreReport

    score = ScoreReport(values["names"], values["totals"],
                        [ResidueTermScores(e, i, t) for e, i, t in values["rows"]],
                        [BonusContribution(k, v) for k, v in values["bonuses"]])
    return PollOutcome.final_(values["assembly"], score=score)


# ---- the cases ----------------------------------------------------------------------------------


def plain(outcome) -> tuple:
    """The values of any of the three records, to compare a round trip with its original."""
    score = outcome.score
    return (outcome.kind, bytes(outcome.assembly), list(score.term_names),
            list(score.whole_pose_terms),
            [(r.entity_id, r.residue_index, list(r.terms)) for r in score.per_residue_terms],
            [(b.kind, b.value) for b in score.bonus_breakdown])


def make_cases(names: list) -> dict:
    """{name: (statement, namespace, payload bytes)}, each checked: the round trip gives back the
    record's values, a new object, and the values are those of data()."""
    values = data()
    want = plain(module_outcome(values))
    cases = {}
    for name in names:
        if name == "module":
            ns = {"outcome": module_outcome(values), "dumps": pickle.dumps,
                  "loads": pickle.loads}
            stmt = "loads(dumps(outcome, 5))"
            payload = len(pickle.dumps(ns["outcome"], 5))
        elif name == "dataclass":
            ns = {"outcome": dataclass_outcome(values), "dumps": pickle.dumps,
                  "loads": pickle.loads}
            stmt = "loads(dumps(outcome, 5))"
            payload = len(pickle.dumps(ns["outcome"], 5))
        elif name in ("msgspec", "msgspec-array"):
            import msgspec

            outcome, outcome_t = msgspec_outcome(values, array_like=name == "msgspec-array")
            ns = {"outcome": outcome, "encode": msgspec.msgpack.Encoder().encode,
                  "decode": msgspec.msgpack.Decoder(outcome_t).decode}
            stmt = "decode(encode(outcome))"
            payload = len(ns["encode"](outcome))
        else:
            raise SystemExit(f"wire_speed.py: no case {name!r}")
        back = eval(stmt, ns)
        if back is ns["outcome"] or plain(back) != want or plain(ns["outcome"]) != want:
            raise SystemExit(f"wire_speed.py: the {name} round trip does not give the record back")
        cases[name] = (stmt, ns, payload)
    return cases


CASES = ["module", "msgspec", "msgspec-array", "dataclass"]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="build and check, time nothing")
    parser.add_argument("--repeat", nargs=2, metavar=("CASE", "N"),
                        help="run one case's round trip N times (for callgrind)")
    parser.add_argument("--rounds", type=int, default=41, help="samples per case (median)")
    parser.add_argument("--sample-ms", type=float, default=20.0, help="duration of one sample")
    args = parser.parse_args()

    if args.repeat:
        name, count = args.repeat[0], int(args.repeat[1])
        stmt, ns, _ = make_cases([name])[name]
        import timeit

        timeit.Timer(stmt, globals=ns).timeit(count)
        return

    cases = make_cases(CASES)
    print(f"CPython {platform.python_version()} ({sys.executable}); "
          f"checks passed: every round trip gives the record back")
    if args.check:
        return
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import cases as harness

    timed = harness.measure({name: (stmt, ns) for name, (stmt, ns, _) in cases.items()},
                            args.rounds, args.sample_ms / 1000, 3, smoke=False)
    module = timed["module"]["median"]
    print(f"{'case':<14} {'round trip':>12} {'q1-q3':>21} {'payload':>10}  module/case")
    for name, (_, _, payload) in cases.items():
        stats = timed[name]
        ratio = module / stats["median"]
        target = TARGETS.get(name)
        note = f" (target <= {target:.3f})" if target else ""
        print(f"{name:<14} {stats['median'] * 1e6:9,.0f} us  {stats['q1'] * 1e6:8,.0f}-"
              f"{stats['q3'] * 1e6:,.0f} us {payload:>10,}  {ratio:.4f} = 1/{1 / ratio:.1f}{note}")


if __name__ == "__main__":
    main()
