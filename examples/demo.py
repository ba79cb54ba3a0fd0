"""A host hands a plugin the context of a triggered operation; the plugin reads it back.

Run: python3 examples/demo.py (after `python3 -m pip install .`).
"""

from vanzel_plugin_sdk import DispatchContext, ResidueRef


def orchestrator_trigger() -> DispatchContext:
    """What the host's orchestrator captures when the user triggers an operation."""
    selection = [ResidueRef(entity_id=1, residue_index=i) for i in (10, 11, 12)]
    design_mask = [ResidueRef(1, 11), ResidueRef(1, 12), ResidueRef(2, 0)]
    return DispatchContext(focused_entity_id=1, selection=selection, designable=design_mask)


def plugin_operation(ctx: DispatchContext) -> None:
    """A plugin reads its frozen trigger context."""
    if ctx.focused_entity_id is None:
        print("session mode: no entity focused")
    else:
        print(f"focused entity: {ctx.focused_entity_id}")
    selected = [(r.entity_id, r.residue_index) for r in ctx.selection]
    designable = {(r.entity_id, r.residue_index) for r in ctx.designable}
    print(f"selected residues: {selected}")
    print(f"design mask: {sorted(designable)}")
    to_redesign = [pair for pair in selected if pair in designable]
    print(f"selected and designable, so the plugin may redesign: {to_redesign}")
    # The context is frozen: every read is a fresh copy, and nothing can be assigned.
    ctx.selection.clear()
    print(f"still {len(ctx.selection)} selected after clearing a copy")
    try:
        ctx.focused_entity_id = 2  # type: ignore[misc]
    except AttributeError as error:
        print(f"read-only: {error}")


if __name__ == "__main__":
    plugin_operation(orchestrator_trigger())
    print(f"session mode context: focused={DispatchContext().focused_entity_id}")
