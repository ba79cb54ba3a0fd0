"""What a plugin author sees from the interpreter itself: `inspect.signature` of every class and
factory, and the page that `help(vanzel_plugin_sdk)` renders."""

import inspect
import os
import re
import subprocess
import sys

import pytest

import vanzel_plugin_sdk as sdk

# What inspect.signature gives, written out by hand. Every parameter can be given by position or
# by keyword; "..." in a text signature reads back as the default Ellipsis.
SIGNATURES = [
    ("ResidueRef", "(entity_id, residue_index)"),
    ("DispatchContext", "(focused_entity_id=None, selection=Ellipsis, designable=Ellipsis)"),
    ("ScoreReport", "(term_names, whole_pose_terms, per_residue_terms, bonus_breakdown=Ellipsis)"),
    ("ResidueTermScores", "(entity_id, residue_index, terms)"),
    ("BonusContribution", "(kind, value)"),
    ("PollOutcome.pending", "(latest_assembly=None, progress=None, stage=None, score=None)"),
    ("PollOutcome.checkpoint", "(latest_assembly=None, progress=None, stage=None, score=None)"),
    ("PollOutcome.cancelled", "(assembly, score=None)"),
    ("PollOutcome.final_", "(assembly, score=None)"),
    ("PollOutcome.error", "(code, message, details)"),
]


def resolve(name):
    obj = sdk
    for part in name.split("."):
        obj = getattr(obj, part)
    return obj


@pytest.mark.parametrize("name, expected", SIGNATURES)
def test_signature(name, expected):
    signature = inspect.signature(resolve(name))
    assert str(signature) == expected
    kinds = {p.kind for p in signature.parameters.values()}
    assert kinds == {inspect.Parameter.POSITIONAL_OR_KEYWORD}


def test_signature_binds_like_the_call():
    signature = inspect.signature(sdk.PollOutcome.final_)
    bound = signature.bind(b"pose", score=None)
    assert bound.arguments == {"assembly": b"pose", "score": None}
    with pytest.raises(TypeError):
        signature.bind()


def test_factory_through_an_instance_has_the_same_signature():
    outcome = sdk.PollOutcome.pending()
    assert str(inspect.signature(outcome.error)) == "(code, message, details)"


def test_poll_outcome_has_no_constructor_signature():
    with pytest.raises(ValueError, match="no signature found"):
        inspect.signature(sdk.PollOutcome)


@pytest.fixture(scope="module")
def help_page():
    """help(vanzel_plugin_sdk) as the interpreter prints it, in a process of its own."""
    env = {k: v for k, v in os.environ.items() if k not in ("PAGER", "MANPAGER")}
    result = subprocess.run(
        [sys.executable, "-c", "import vanzel_plugin_sdk; help(vanzel_plugin_sdk)"],
        capture_output=True,
        text=True,
        env=env,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("Help on module vanzel_plugin_sdk:")
    return result.stdout


def class_sections(page):
    """The section of each class on the page, with its margin and all whitespace removed (newer
    interpreters wrap a long signature over several lines)."""
    parts = re.split(r"^    class (\w+)\(builtins\.object\)$", page, flags=re.M)
    sections = {}
    for name, body in zip(parts[1::2], parts[2::2]):
        body = body.split("\nDATA\n")[0].split("\nFILE\n")[0]
        sections[name] = squeeze(body)
    return sections


def squeeze(text):
    return re.sub(r"\s|\|", "", text)


def test_help_lists_every_class(help_page):
    assert sorted(class_sections(help_page)) == sorted(sdk.__all__)
    assert squeeze(sdk.__doc__) in squeeze(help_page)


@pytest.mark.parametrize("name, expected", [s for s in SIGNATURES if "." not in s[0]])
def test_help_shows_class_signature_and_doc(help_page, name, expected):
    section = class_sections(help_page)[name]
    assert section.startswith(squeeze(name + expected + resolve(name).__doc__))


@pytest.mark.parametrize("name, expected", [s for s in SIGNATURES if "." in s[0]])
def test_help_shows_factory_signature_and_doc(help_page, name, expected):
    section = class_sections(help_page)["PollOutcome"]
    factory = name.split(".")[1]
    assert squeeze(factory + expected + resolve(name).__doc__) in section


def test_help_shows_poll_outcome_without_a_signature(help_page):
    section = class_sections(help_page)["PollOutcome"]
    assert section.startswith(squeeze(sdk.PollOutcome.__doc__))


@pytest.mark.parametrize("name", sdk.__all__)
def test_help_shows_every_property_with_its_doc(help_page, name):
    cls = getattr(sdk, name)
    section = class_sections(help_page)[name]
    properties = [(k, v) for k, v in vars(cls).items() if type(v).__name__ == "getset_descriptor"]
    assert properties
    for prop, descriptor in properties:
        assert squeeze(prop + descriptor.__doc__) in section, prop
