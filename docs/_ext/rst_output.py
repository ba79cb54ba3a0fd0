"""What the reference directives share: their generated reStructuredText, parsed where the page
that uses the directive stands."""

from typing import List

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.util.nodes import nested_parse_with_titles


def parsed(directive, lines: List[str], source: str) -> List[nodes.Node]:
    """The nodes of `lines` (reStructuredText, section titles allowed). A MyST page parses a
    directive's nested content as Markdown, so the lines go there inside an eval-rst block."""
    holder = nodes.section()
    holder.document = directive.state.document
    text = StringList(["```{eval-rst}", *lines, "```"], source=source)
    nested_parse_with_titles(directive.state, text, holder)
    return holder.children
