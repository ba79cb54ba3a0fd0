"""What test_crossing_processes sends to other processes: a made-up plugin stream run to its end
for one DispatchContext, answered with every PollOutcome it gave, and the contexts to run.

A pool's or a cluster's worker runs these functions by name, or gets them by value. This module
imports vanzel_plugin_sdk only: the module that pickles the records (vanzel_plugin_wire) reaches
a fresh worker by unpickling the context it is sent."""

import math
import os
import random
import sys

from vanzel_plugin_sdk import (
    BonusContribution,
    DispatchContext,
    PollOutcome,
    ResidueRef,
    ResidueTermScores,
    ScoreReport,
)

TERMS = ["fa_atr", "fa_rep", "hbond_sc", "odd"]

# Floats that a careless crossing changes: a signed zero, the infinities, NaN, float32's smallest
# subnormal, its largest finite value and its smallest normal one.
SPECIAL = [-0.0, math.inf, -math.inf, math.nan, 2.0**-149, 3.4028234663852886e38, 2.0**-126]

U32_MAX = 2**32 - 1


def contexts(count, seed):
    """`count` contexts drawn from `seed`: with and without a focused entity (ids up to the
    largest u32), selections of 0 to 12 residues over three entities, and a design mask that
    covers part of the selection and residues outside it."""
    rng = random.Random(seed)
    made = []
    for _ in range(count):
        entities = [rng.choice([0, 1, 7, U32_MAX, rng.randrange(U32_MAX)]) for _ in range(3)]
        selection = [ResidueRef(rng.choice(entities), rng.randrange(2**32)) for _ in range(rng.randrange(13))]
        mask = [r for r in selection if rng.random() < 0.5]
        mask += [ResidueRef(rng.choice(entities), rng.randrange(300)) for _ in range(rng.randrange(3))]
        rng.shuffle(mask)
        focused = None if rng.random() < 0.2 else rng.choice(entities)
        made.append(DispatchContext(focused, selection, mask))
    return made


def score(assembly, ctx):
    """A raw score of one row per selected residue, each term taken from the residue's ids (some
    of them special floats), with bonuses from the focused entity and the assembly."""
    rows = []
    for i, r in enumerate(ctx.selection):
        terms = [
            -1.25 * (i + 1) + r.entity_id * 1e-9,
            (r.residue_index % 1000) / 7.0,
            SPECIAL[(r.entity_id + r.residue_index) % len(SPECIAL)],
            math.ldexp(r.residue_index % 97, -140),  # float32 subnormals, mostly
        ]
        rows.append(ResidueTermScores(r.entity_id, r.residue_index, terms))
    whole_pose = [sum(row.terms[t] for row in rows) for t in range(len(TERMS))]
    bonuses = [
        BonusContribution("DisulfideCountScore", -float(len(assembly) % 3)),
        BonusContribution("Focus", (ctx.focused_entity_id or 0) / 3.0),
    ]
    return ScoreReport(TERMS, whole_pose, rows, bonuses)


def stream(ctx):
    """The plugin: a generator of outcomes that redesigns the selected residues the mask allows.
    Without a focused entity it fails; with an empty selection it ends cancelled."""
    selection = ctx.selection
    yield PollOutcome.pending(stage="checking input")
    if ctx.focused_entity_id is None:
        details = {"selection_size": str(len(selection)), "designable_size": str(len(ctx.designable))}
        yield PollOutcome.error("NO_FOCUS", "this operation needs a focused entity", details)
        return
    designable = {(r.entity_id, r.residue_index) for r in ctx.designable}
    targets = [r for r in selection if (r.entity_id, r.residue_index) in designable]
    assembly = b"ASSEMBLY:" + ctx.focused_entity_id.to_bytes(4, "little")
    assembly += bytes(r.residue_index % 256 for r in selection)
    if not selection:
        yield PollOutcome.cancelled(assembly, score(assembly, ctx))
        return
    for step, residue in enumerate(targets, start=1):
        assembly += bytes([residue.entity_id % 256, residue.residue_index % 256])
        yield PollOutcome.pending(assembly, step / (len(targets) + 1), f"mutating residue {residue.residue_index}")
    yield PollOutcome.checkpoint(assembly, 0.9, "minimised", score(assembly, ctx))
    yield PollOutcome.final_(assembly, score=score(assembly, ctx))


def run_stream(ctx):
    """Polls the plugin's stream for `ctx` to its end in this process: every outcome, in order."""
    return list(stream(ctx))


def run_stream_reporting(ctx):
    """run_stream, with the id of the process that ran it and whether it had the wire module."""
    return os.getpid(), "vanzel_plugin_wire" in sys.modules, run_stream(ctx)


def cap_address_space(extra):
    """A worker's initializer: caps this process's address space at what it maps now plus `extra`
    bytes, so that a runaway worker fails with MemoryError instead of taking the machine's."""
    import resource

    with open("/proc/self/status") as status:
        mapped = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (mapped + extra, mapped + extra))


def loaded_modules():
    """The id of this process and whether the sdk and wire modules are loaded in it."""
    return os.getpid(), "vanzel_plugin_sdk" in sys.modules, "vanzel_plugin_wire" in sys.modules
