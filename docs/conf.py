"""The documentation site: `python3 -m nox -s docs` builds it into build/docs/html.

The pages are Markdown (MyST). The references are generated at build time: the Python API from
the installed modules and their stubs (`_ext/stub_reference.py`, autodoc for the pure-Python
runner), the C++ API from the public headers' comments (Doxygen's XML, read by Breathe), and the
wire schema from the .proto files (`_ext/proto_reference.py`).
"""

import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE / "_ext"))

project = "vanzel_plugin_sdk"
author = "the vanzel_plugin_sdk developers"
copyright = "2026, the vanzel_plugin_sdk developers"

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "breathe",
    "stub_reference",
    "proto_reference",
]

myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3
source_suffix = {".md": "markdown"}
exclude_patterns = ["_build", "_ext", "**/README.md"]
default_role = "literal"
html_theme = "furo"
html_title = "vanzel_plugin_sdk"
html_show_sourcelink = False
autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_default_options = {"members": True, "show-inheritance": False}

# The C++ API: Doxygen reads the public headers into XML once per build, Breathe renders it.
DOXYGEN_XML = ROOT / "build" / "docs" / "doxygen"
HEADERS = ROOT / "include" / "vanzel_plugin_sdk"
DOXYFILE = f"""
PROJECT_NAME = vanzel_plugin_sdk
INPUT = {HEADERS}
FILE_PATTERNS = *.hpp
RECURSIVE = NO
GENERATE_XML = YES
GENERATE_HTML = NO
GENERATE_LATEX = NO
XML_OUTPUT = xml
OUTPUT_DIRECTORY = {DOXYGEN_XML}
EXTRACT_ALL = NO
HIDE_UNDOC_MEMBERS = YES
HIDE_UNDOC_CLASSES = YES
EXTRACT_PRIVATE = NO
DISTRIBUTE_GROUP_DOC = YES
JAVADOC_AUTOBRIEF = NO
MARKDOWN_SUPPORT = YES
ENABLE_PREPROCESSING = YES
MACRO_EXPANSION = YES
EXPAND_ONLY_PREDEF = YES
PREDEFINED = "VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE=namespace vanzel_plugin_sdk {{" "VANZEL_PLUGIN_SDK_END_NAMESPACE=}}"
SEARCH_INCLUDES = NO
WARN_IF_UNDOCUMENTED = NO
WARN_AS_ERROR = FAIL_ON_WARNINGS
QUIET = YES
"""


def run_doxygen(app):
    DOXYGEN_XML.mkdir(parents=True, exist_ok=True)
    subprocess.run(["doxygen", "-"], input=DOXYFILE, text=True, check=True, cwd=ROOT)


breathe_projects = {"vanzel_plugin_sdk": str(DOXYGEN_XML / "xml")}
breathe_default_project = "vanzel_plugin_sdk"
breathe_domain_by_extension = {"hpp": "cpp"}
breathe_show_include = True


def setup(app):
    app.connect("builder-inited", run_doxygen)
