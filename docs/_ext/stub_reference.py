"""The reference of an extension module, generated from the module itself and its type stubs.

``{stub-module} NAME`` imports the installed module NAME, reads its stub package
(``NAME-stubs/__init__.pyi`` beside it) and writes one entry per name of the module's
``__all__``, in that order: the docstring as the module gives it (``__doc__`` of the class, the
function or the property's descriptor), the signature and types as the stub spells them, with
the stub's private aliases spelled out. The classes of the stub that signatures name (typed dicts,
protocols) follow under "Types in signatures".

A name that one side has and the other lacks (a public class attribute missing from the stub, a
stub entry missing from the module) is a warning, which fails a build with warnings as errors: the
reference cannot drift from the module, nor the stubs from either.
"""

from __future__ import annotations

import ast
import copy
import importlib
import inspect
from pathlib import Path
from typing import Dict, Iterator, List, Optional

from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective

from rst_output import parsed

LOG = logging.getLogger(__name__)


def _stub_tree(module) -> ast.Module:
    folder = Path(module.__file__).resolve().parent / f"{module.__name__}-stubs"
    return ast.parse((folder / "__init__.pyi").read_text(), str(folder / "__init__.pyi"))


def _is_alias(node: ast.stmt) -> bool:
    return (
        isinstance(node, ast.AnnAssign)
        and isinstance(node.target, ast.Name)
        and node.value is not None
        and ast.unparse(node.annotation) == "TypeAlias"
    )


class _Expand(ast.NodeTransformer):
    """Replaces the stub's private aliases by what they stand for."""

    def __init__(self, aliases: Dict[str, ast.expr]) -> None:
        self.aliases = aliases

    def visit_Name(self, node: ast.Name) -> ast.AST:
        if node.id in self.aliases:
            return self.visit(copy.deepcopy(self.aliases[node.id]))
        return node


def _decorators(node: ast.FunctionDef | ast.ClassDef) -> List[str]:
    return [ast.unparse(d) for d in node.decorator_list]


def _docstring_lines(text: Optional[str], indent: str) -> List[str]:
    if not text:
        return []
    return [indent + line if line else "" for line in inspect.cleandoc(text).splitlines()] + [""]


class _Writer:
    def __init__(self, module, tree: ast.Module, where: str) -> None:
        self.module = module
        self.where = where
        self.aliases = {n.target.id: n.value for n in tree.body if _is_alias(n)}
        self.expand = _Expand(self.aliases)
        self.classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
        self.functions: Dict[str, List[ast.FunctionDef]] = {}
        for node in tree.body:
            if isinstance(node, ast.FunctionDef):
                self.functions.setdefault(node.name, []).append(node)
        self.constants = {
            n.target.id: n
            for n in tree.body
            if isinstance(n, ast.AnnAssign) and isinstance(n.target, ast.Name) and not _is_alias(n)
        }
        self.named_private: List[str] = []

    def warn(self, message: str) -> None:
        LOG.warning(f"{self.module.__name__}: {message}", location=self.where)

    def expanded(self, node: ast.expr) -> ast.expr:
        """A copy of the annotation `node` with the aliases spelled out; the stub's private
        classes that it names are noted for "Types in signatures"."""
        tree = self.expand.visit(copy.deepcopy(node))
        for named in ast.walk(tree):
            if isinstance(named, ast.Name) and named.id.startswith("_") and named.id in self.classes:
                if named.id not in self.named_private:
                    self.named_private.append(named.id)
        return tree

    def annotation(self, node: Optional[ast.expr]) -> str:
        return "" if node is None else ast.unparse(self.expanded(node))

    def signature(self, node: ast.FunctionDef, drop_first: bool) -> str:
        args = copy.deepcopy(node.args)
        if drop_first:
            (args.posonlyargs or args.args).pop(0)
        for arg in [*args.posonlyargs, *args.args, *args.kwonlyargs]:
            if arg.annotation is not None:
                arg.annotation = self.expanded(arg.annotation)
        text = f"({ast.unparse(args)})"
        if node.returns is not None:
            text += f" -> {self.annotation(node.returns)}"
        return text

    def lines(self) -> Iterator[str]:
        name = self.module.__name__
        yield f".. py:module:: {name}"
        yield ""
        yield from _docstring_lines(self.module.__doc__, "")
        public = list(getattr(self.module, "__all__", []))
        for entry in public:
            if not hasattr(self.module, entry):
                self.warn(f"__all__ names {entry!r}, which the module lacks")
                continue
            live = getattr(self.module, entry)
            if entry in self.classes:
                yield from self.a_class(entry, live)
            elif entry in self.functions:
                yield from self.a_function(entry, live)
            elif entry in self.constants:
                yield f".. py:data:: {entry}"
                yield f"   :type: {self.annotation(self.constants[entry].annotation)}"
                yield ""
            else:
                self.warn(f"{entry!r} is in __all__ but not in the stubs")
        for stubbed in [*self.classes, *self.functions, *self.constants]:
            if not stubbed.startswith("_") and stubbed not in public:
                self.warn(f"the stubs have {stubbed!r}, which __all__ lacks")
        if self.named_private:
            yield ".. rubric:: Types in signatures"
            yield ""
            # A private class may name others, which join the list as it is gone through.
            for private in self.named_private:
                yield from self.a_private_class(private)

    def a_function(self, entry: str, live) -> Iterator[str]:
        overloads = self.functions[entry]
        signatures = [self.signature(node, drop_first=False) for node in overloads]
        yield f".. py:function:: {entry}{signatures[0]}"
        for more in signatures[1:]:
            yield f"                 {entry}{more}"
        yield ""
        yield from _docstring_lines(live.__doc__, "   ")

    def a_class(self, entry: str, live) -> Iterator[str]:
        node = self.classes[entry]
        methods = [n for n in node.body if isinstance(n, ast.FunctionDef)]
        new = next((m for m in methods if m.name == "__new__"), None)
        refuses = new is not None and "Never" in ast.unparse(new.args)
        head = "" if new is None or refuses else self.signature(new, drop_first=True).split(" -> ")[0]
        yield f".. py:class:: {entry}{head}"
        yield "   :final:" if "final" in _decorators(node) else ""
        yield ""
        yield from _docstring_lines(live.__doc__, "   ")
        if refuses:
            yield "   Calling the class raises ``TypeError``: an instance comes from a factory."
            yield ""
        stubbed = set()
        for method in methods:
            if method.name.startswith("_"):
                continue
            stubbed.add(method.name)
            attribute = live.__dict__.get(method.name)
            if attribute is None:
                self.warn(f"{entry}.{method.name} is in the stubs but not in the module")
                continue
            decorators = _decorators(method)
            if "property" in decorators:
                yield f"   .. py:property:: {method.name}"
                yield f"      :type: {self.annotation(method.returns)}"
                yield ""
                yield from _docstring_lines(attribute.__doc__, "      ")
            else:
                kind = "staticmethod" if "staticmethod" in decorators else "method"
                drop = kind == "method"
                yield f"   .. py:{kind}:: {method.name}{self.signature(method, drop_first=drop)}"
                yield ""
                yield from _docstring_lines(getattr(live, method.name).__doc__, "      ")
        for attribute in live.__dict__:
            if not attribute.startswith("_") and attribute not in stubbed:
                self.warn(f"{entry}.{attribute} is in the module but not in the stubs")

    def a_private_class(self, private: str) -> Iterator[str]:
        node = self.classes[private]
        bases = ", ".join(ast.unparse(b) for b in node.bases)
        yield f".. py:class:: {private}"
        yield ""
        yield f"   A {bases} of the stubs, named in the signatures above."
        yield ""
        for item in node.body:
            if isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
                yield f"   .. py:attribute:: {item.target.id}"
                yield f"      :type: {self.annotation(item.annotation)}"
                yield ""
            elif isinstance(item, ast.FunctionDef):
                yield f"   .. py:method:: {item.name}{self.signature(item, drop_first=True)}"
                yield ""


class StubModule(SphinxDirective):
    required_arguments = 1
    has_content = False

    def run(self):
        module = importlib.import_module(self.arguments[0])
        writer = _Writer(module, _stub_tree(module), self.get_location())
        return parsed(self, list(writer.lines()), f"<stub-module {module.__name__}>")


def setup(app):
    app.add_directive("stub-module", StubModule)
    return {"version": "1", "parallel_read_safe": True, "parallel_write_safe": True}
