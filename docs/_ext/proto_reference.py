"""The reference of a .proto file, generated from the file itself.

``{proto-file} PATH`` (relative to the project's root) reads the schema and writes its head
comment, then one section per message and service in file order: the comment above it, and a
table of its fields (number, name, type, label, the comment beside or above the field) or of its
calls. Each section carries the label ``proto-NAME``. What the reader does not recognise is a
warning, which fails a build with warnings as errors, so a new construct in the schema is either
documented or noticed.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import List, Optional

from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective

from rst_output import parsed

LOG = logging.getLogger(__name__)

FIELD = re.compile(
    r"^(?:(optional|repeated)\s+)?(map<\s*\w+\s*,\s*[\w.]+\s*>|[\w.]+)\s+(\w+)\s*=\s*(\d+)\s*;\s*(?://\s*(.*))?$"
)
RPC = re.compile(r"^rpc\s+(\w+)\s*\(\s*([\w.]+)\s*\)\s+returns\s+\(\s*([\w.]+)\s*\)\s*;\s*(?://\s*(.*))?$")
OPEN = re.compile(r"^(message|service|oneof|enum)\s+(\w+)\s*\{\s*(\})?\s*$")


@dataclass
class Entry:
    number: str
    name: str
    kind: str
    label: str
    comment: str


@dataclass
class Block:
    kind: str  # message or service
    name: str
    comment: str
    entries: List[Entry] = field(default_factory=list)
    reserved: List[str] = field(default_factory=list)


@dataclass
class Schema:
    head: str
    package: str
    blocks: List[Block]


def parse(text: str, warn) -> Schema:
    head: List[str] = []
    comment: List[str] = []
    package = ""
    blocks: List[Block] = []
    current: Optional[Block] = None
    oneof: Optional[str] = None
    started = False
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.strip()
        if line.startswith("//"):
            comment.append(line[2:].strip())
            continue
        if not line:
            if not started and comment:
                head.extend(comment + [""])
            comment = []
            continue
        said = " ".join(c for c in comment if c) if comment else ""
        comment = []
        if line.startswith("syntax") or line.startswith("import") or line.startswith("option"):
            started = True
            continue
        if line.startswith("package"):
            package = line.split()[1].rstrip(";")
            started = True
            continue
        opened = OPEN.match(line)
        if opened:
            started = True
            kind, name, closed = opened.groups()
            if kind in ("message", "service") and current is None:
                current = Block(kind, name, said)
                blocks.append(current)
                if closed:
                    current = None
            elif kind == "oneof" and current is not None and oneof is None:
                oneof = name
            else:
                warn(f"line {number}: {kind} {name} is not read by this reference")
            continue
        if line == "}":
            if oneof is not None:
                oneof = None
            elif current is not None:
                current = None
            continue
        if current is None:
            warn(f"line {number}: not read: {line}")
            continue
        if line.startswith("reserved"):
            current.reserved.append(line[len("reserved"):].strip().rstrip(";"))
            continue
        matched = FIELD.match(line) if current.kind == "message" else RPC.match(line)
        if not matched:
            warn(f"line {number}: not read: {line}")
            continue
        if current.kind == "message":
            label, kind, name, field_number, beside = matched.groups()
            if oneof is not None:
                label = f"oneof {oneof}"
            elif kind.startswith("map<"):
                label = "map"
            current.entries.append(Entry(field_number, name, kind, label or "", beside or said))
        else:
            name, request, response, beside = matched.groups()
            current.entries.append(Entry("", name, request, response, beside or said))
    return Schema("\n".join(head).strip(), package, blocks)


def _cell(text: str) -> str:
    return text.replace("|", "\\|") if text else ""


def rst(schema: Schema, title: str) -> List[str]:
    out = [title, "-" * len(title), ""]
    out += [line for line in schema.head.splitlines()] + [""]
    if schema.package:
        out += [f"Package ``{schema.package}``.", ""]
    for block in schema.blocks:
        out += [f".. _proto-{block.name}:", ""]
        heading = f"{block.kind} {block.name}"
        out += [heading, "~" * len(heading), ""]
        if block.comment:
            out += [block.comment, ""]
        if block.kind == "message" and not block.entries:
            out += ["No fields.", ""]
        elif block.kind == "message":
            out += [".. list-table::", "   :header-rows: 1", "   :widths: 8 22 22 16 32", ""]
            out += ["   * - number", "     - field", "     - type", "     - label", "     - meaning"]
            for entry in block.entries:
                out += [
                    f"   * - {entry.number}",
                    f"     - ``{entry.name}``",
                    f"     - ``{entry.kind}``",
                    f"     - {entry.label}",
                    f"     - {_cell(entry.comment)}",
                ]
            out += [""]
        else:
            out += [".. list-table::", "   :header-rows: 1", "   :widths: 20 25 25 30", ""]
            out += ["   * - call", "     - request", "     - response", "     - meaning"]
            for entry in block.entries:
                out += [
                    f"   * - ``{entry.name}``",
                    f"     - ``{entry.kind}``",
                    f"     - ``{entry.label}``",
                    f"     - {_cell(entry.comment)}",
                ]
            out += [""]
        if block.reserved:
            out += ["Reserved: " + "; ".join(f"``{r}``" for r in block.reserved), ""]
    return out


class ProtoFile(SphinxDirective):
    required_arguments = 1
    has_content = False

    def run(self):
        path = Path(self.env.app.confdir).parent / self.arguments[0]
        self.env.note_dependency(str(path))
        location = self.get_location()

        def warn(message: str) -> None:
            LOG.warning(f"{self.arguments[0]}: {message}", location=location)

        schema = parse(path.read_text(), warn)
        return parsed(self, rst(schema, path.name), str(path))


def setup(app):
    app.add_directive("proto-file", ProtoFile)
    return {"version": "1", "parallel_read_safe": True, "parallel_write_safe": True}
