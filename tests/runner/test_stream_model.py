"""The stream model, in process: start(), InProcessStream and StreamDriver, over the test
plugins of runner_plugins.py."""

import importlib.util
import os
import subprocess
import sys
import threading

import pytest

import runner_plugins as rp
import vanzel_plugin_runner as runner
from vanzel_plugin_runner import CancelRequested, Stream, StreamEnded, codes, start
from vanzel_plugin_runner._model import StreamBusy, StreamDriver
from vanzel_plugin_runner._params import StreamParams
from vanzel_plugin_sdk import DispatchContext, PollOutcome

WAIT = 30.0  # seconds any wait of these tests may take at most

# A warning here is a fault: a coroutine never closed, an exception lost in a thread.
pytestmark = pytest.mark.filterwarnings("error")


def kinds(outcomes):
    return [o.kind for o in outcomes]


def score_total(outcome):
    return None if outcome.score is None else outcome.score.whole_pose_terms[0]


def assert_closed_for_good(stream, outcome):
    """The stream has ended with `outcome`, and polling it again raises StreamEnded."""
    assert stream.ended
    assert stream.outcome is outcome
    with pytest.raises(StreamEnded):
        stream.poll()
    assert stream.outcome is outcome


# ---- plugins that follow the model -----------------------------------------------------------


@pytest.mark.parametrize(
    "plugin, params, expected, notes",
    [
        (
            rp.counting, None,
            [("pending", b"a"), ("checkpoint", b"ab"), ("final", b"abc")],
            [("counting", "called"), ("counting", "finally")],
        ),
        (
            rp.echo_params, {"stop": "1"},
            [("final", b'{"stop": "1"}')],
            [("echo_params", "called"), ("echo_params", "finally")],
        ),
        (
            rp.countdown, None,
            [("pending", b"count-1"), ("pending", b"count-0"), ("final", b"count-done")],
            [("countdown", "called"), ("countdown", "closed")],
        ),
        (rp.listed, {}, [("pending", None), ("final", b"listed")], [("listed", "called")]),
        (
            rp.stubborn_finally, None,
            [("final", b"stubborn")],
            [("stubborn_finally", "called"), ("stubborn_finally", "finally")],
        ),
    ],
    ids=["generator", "two-arg generator", "iterator", "list", "yield in finally"],
)  # fmt: skip
def test_terminal_outcome_ends_the_stream_and_closes_the_plugin(events, context, poll_to_end, plugin, params, expected, notes):
    stream = start(plugin, context, params)
    assert events == []  # the plugin is called at the first poll, not at start
    assert not stream.ended and stream.outcome is None
    outcomes = poll_to_end(stream)
    assert [(o.kind, o.assembly) for o in outcomes] == expected
    # Closed at the terminal outcome, before any further poll; nothing more read from it.
    assert events == notes
    assert_closed_for_good(stream, outcomes[-1])
    stream.cancel()
    stream.update({"late": "update"})
    stream.close()
    assert stream.outcome is outcomes[-1] and events == notes


def test_outcomes_come_back_unchanged(events, context):
    stream = start(rp.counting, context)
    first = stream.poll()
    assert (first.kind, first.progress, first.stage, score_total(first)) == ("pending", 0.25, "started", 1.0)
    assert first.score.bonus_breakdown[0].value == 0.5


@pytest.mark.parametrize(
    "plugin, called_with",
    [
        (rp.one_arg, b"DispatchContext"),
        (rp.two_args, b"DispatchContext,StreamParams"),
        (rp.params_defaulted, b"DispatchContext,StreamParams"),
        (rp.star_args, b"DispatchContext,StreamParams"),
        (rp.keyword_params, b"DispatchContext,NoneType"),  # params left to its default
        (rp.CallableObject(), b"DispatchContext"),
        (lambda ctx, params: rp.two_args(ctx, params), b"DispatchContext,StreamParams"),
    ],
    ids=["one", "two", "defaulted", "star", "keyword-only", "object", "lambda"],
)
def test_plugin_gets_params_when_it_binds_two_positional_arguments(context, plugin, called_with):
    (outcome,) = [start(plugin, context, {"k": "v"}).poll()]
    assert (outcome.kind, outcome.assembly) == ("final", called_with)


def test_examples_run_unchanged(context, poll_to_end, examples_dir):
    spec = importlib.util.spec_from_file_location("example_plugins", examples_dir / "plugins.py")
    examples = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(examples)
    unfocused = DispatchContext(None, context.selection, context.designable)
    for plugin, ctx in ((examples.redesign, context), (examples.unsupported, unfocused), (examples.unsupported, context)):
        with start(plugin, ctx) as stream:
            got = poll_to_end(stream)
        direct = list(plugin(ctx))
        assert [(o.kind, o.assembly, o.stage, o.progress, o.error_code, o.error_details) for o in got] == [
            (o.kind, o.assembly, o.stage, o.progress, o.error_code, o.error_details) for o in direct
        ]
        assert [score_total(o) for o in got] == [score_total(o) for o in direct]
    assert kinds(got) == ["pending", "final"]


# ---- plugins that break it ---------------------------------------------------------------------


def traceback_names(*parts):
    def check(text):
        assert text.startswith("Traceback (most recent call last):\n")
        assert "_model.py" not in text  # the runner's own frames are left out
        for part in parts:
            assert part in text, (part, text)

    return check


@pytest.mark.parametrize(
    "plugin, before, code, message, details, notes",
    [
        (
            rp.raising, 1, codes.PLUGIN_RAISED, "plugin raised ValueError: bad residue 42",
            {"type": "ValueError", "message": "bad residue 42",
             "traceback": traceback_names('raise ValueError("bad residue 42")', "in raising", "ValueError: bad residue 42")},
            [("raising", "called"), ("raising", "finally")],
        ),
        (
            rp.raising_own, 0, codes.PLUGIN_RAISED,
            "plugin raised runner_plugins.PluginFault: lost the rotamer library",
            {"type": "runner_plugins.PluginFault", "message": "lost the rotamer library",
             "traceback": traceback_names("KeyError: 'missing'", "direct cause", "PluginFault: lost the rotamer library")},
            [],
        ),
        (
            rp.raising_at_call, 0, codes.PLUGIN_RAISED, "plugin raised RuntimeError: cannot start",
            {"type": "RuntimeError", "message": "cannot start", "traceback": traceback_names("in raising_at_call")},
            [],
        ),
        (
            rp.raising_unprintable, 0, codes.PLUGIN_RAISED,
            "plugin raised runner_plugins.Unprintable: <runner_plugins.Unprintable object, unprintable>",
            {"type": "runner_plugins.Unprintable", "message": "<runner_plugins.Unprintable object, unprintable>",
             "traceback": traceback_names("in raising_unprintable")},
            [],
        ),
        (
            rp.system_exit, 0, codes.PLUGIN_RAISED, "plugin raised SystemExit: 4",
            {"type": "SystemExit", "message": "4", "traceback": traceback_names("sys.exit(4)")},
            [("system_exit", "called"), ("system_exit", "finally")],
        ),
        (
            rp.bad_outcome, 1, codes.PLUGIN_BAD_OUTCOME, "plugin yielded dict, not a PollOutcome",
            {"type": "dict"}, [("bad_outcome", "called"), ("bad_outcome", "finally")],
        ),
        (
            rp.not_iterable, 0, codes.PLUGIN_BAD_OUTCOME, "plugin returned int, not an iterator",
            {"type": "int"}, [],
        ),
        (
            rp.awaiting, 0, codes.PLUGIN_BAD_OUTCOME, "plugin returned coroutine, not an iterator",
            {"type": "coroutine"}, [],
        ),
        (
            rp.no_terminal, 2, codes.PLUGIN_ENDED, "plugin ended without a terminal outcome",
            {"polls": "3"}, [("no_terminal", "called"), ("no_terminal", "finally")],
        ),
    ],
    ids=["raises", "own type", "at call", "unprintable", "SystemExit", "yields a dict", "returns an int", "coroutine", "no terminal"],
)  # fmt: skip
def test_plugin_fault_ends_the_stream_with_its_error(events, context, poll_to_end, plugin, before, code, message, details, notes):
    stream = start(plugin, context)
    outcomes = poll_to_end(stream)
    assert kinds(outcomes) == ["pending"] * before + ["error"]
    error = outcomes[-1]
    assert (error.error_code, error.error_message) == (code, message)
    assert sorted(error.error_details) == sorted(details)
    for key, expected in details.items():
        if callable(expected):
            expected(error.error_details[key])
        else:
            assert error.error_details[key] == expected
    assert events == notes
    assert_closed_for_good(stream, error)


@pytest.mark.parametrize("size, chain", [(100, 0), (1 << 20, 0), (100, 300), (1 << 20, 300)])
def test_raised_error_keeps_within_a_bound_and_carries_utf8(context, size, chain):
    error = start(rp.raising_long, context, {"size": str(size), "chain": str(chain)}).poll()
    message, text = error.error_details["message"], error.error_details["traceback"]
    assert error.error_code == codes.PLUGIN_RAISED
    assert error.error_message == f"plugin raised ValueError: {message}"
    for field, limit in ((message, 16 * 1024), (text, 64 * 1024)):
        field.encode("utf-8")  # the lone surrogate travels escaped
        assert len(field) <= limit + 100
    if size > 16 * 1024:
        assert message.startswith("m" * 8192) and message.endswith("n" * 8192)
        assert f"[... {size + 5 - 16 * 1024} characters cut ...]" in message
    else:
        assert message == "m" * 49 + "\\ud800" + "n" * 50
    assert text.startswith("Traceback (most recent call last):\n")
    assert ("characters cut" in text) == (size > 16 * 1024 or chain > 0)


def test_keyboard_interrupt_reaches_the_caller_in_process(events, context):
    stream = start(rp.interrupted, context)
    stream.poll()
    with pytest.raises(KeyboardInterrupt):
        stream.poll()
    # The stream has ended all the same, with the error a worker would give.
    assert stream.outcome.error_code == codes.PLUGIN_RAISED
    assert stream.outcome.error_details["type"] == "KeyboardInterrupt"
    assert events == [("interrupted", "called"), ("interrupted", "finally")]
    assert_closed_for_good(stream, stream.outcome)


def test_keyboard_interrupt_is_an_error_when_caught(events, context):
    driver = StreamDriver(rp.interrupted, context, {}, catch_interrupts=True)
    driver.step()
    error = driver.step()
    assert (error.kind, error.error_code, error.error_message) == ("error", codes.PLUGIN_RAISED, "plugin raised KeyboardInterrupt")
    assert error.error_details["message"] == ""
    assert "raise KeyboardInterrupt" in error.error_details["traceback"]
    assert driver.ended and driver.outcome is error and driver.polls == 2
    assert events == [("interrupted", "called"), ("interrupted", "finally")]
    with pytest.raises(StreamEnded):
        driver.step()


def test_bad_plugin_or_context_is_refused_at_start(context):
    with pytest.raises(TypeError, match="plugin must be callable, not int"):
        start(3, context)
    with pytest.raises(TypeError, match="context must be a DispatchContext, not dict"):
        start(rp.counting, {})
    with pytest.raises(ValueError, match="cancel_grace"):
        start(rp.counting, context, cancel_grace=-1.0)
    with pytest.raises(ValueError, match="cancel_grace"):
        start(rp.counting, context, cancel_grace=float("nan"))


# ---- cancel ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "plugin, params, before, expected, notes",
    [
        # Not caught: cancelled with the latest assembly that came with one, and its score.
        (rp.counting, None, 2, ("cancelled", b"ab", 2.0), ["called", "finally"]),
        (rp.wandering, None, 4, ("cancelled", b"pose-2", 2.0), ["called", "finally"]),
        (rp.wandering, None, 1, ("cancelled", b"pose-0", 0.0), ["called", "finally"]),
        # Caught and answered: the plugin's own outcome ends the stream.
        (rp.cancel_aware, {}, 3, ("cancelled", b"working++-2", -1.0), ["called", "cancel seen", "finally"]),
        (rp.cancel_aware, {"answer": "final"}, 1, ("final", b"finished anyway", None), ["called", "cancel seen", "finally"]),
        (rp.cancel_aware, {"answer": "error"}, 1, ("error", None, None), ["called", "cancel seen", "finally"]),
        # Caught, and the plugin returns: it stopped as asked, with no assembly of its own.
        (rp.cancel_aware, {"answer": "return"}, 1, ("cancelled", b"", None), ["called", "cancel seen", "finally"]),
        # A non-generator iterator cannot be told: it is closed.
        (rp.countdown, None, 1, ("cancelled", b"count-1", 1.0), ["called", "closed"]),
        # Not started yet: the plugin is never called.
        (rp.counting, None, 0, ("cancelled", b"", None), []),
    ],
    ids=["uncaught", "uncaught later", "uncaught first", "answered", "final", "error", "return", "iterator", "before start"],
)  # fmt: skip
def test_cancel_is_delivered_at_the_next_poll(events, context, plugin, params, before, expected, notes):
    stream = start(plugin, context, params)
    for _ in range(before):
        assert stream.poll().kind in ("pending", "checkpoint")
    stream.cancel()
    stream.cancel()  # idempotent
    assert not stream.ended and [e for _, e in events] == ["called"] * bool(before)  # nothing delivered yet
    outcome = stream.poll()
    assert (outcome.kind, outcome.assembly, score_total(outcome)) == expected
    assert [event for _, event in events] == notes
    assert_closed_for_good(stream, outcome)


def test_cancel_answered_with_an_error_keeps_the_plugins_error(context):
    stream = start(rp.cancel_aware, context, {"answer": "error"})
    stream.poll()
    stream.cancel()
    error = stream.poll()
    assert (error.error_code, error.error_message, error.error_details) == ("PLUGIN_OWN", "gave up when cancelled", {"step": "0"})


def test_cancel_is_a_base_exception():
    assert issubclass(CancelRequested, BaseException) and not issubclass(CancelRequested, Exception)
    assert issubclass(StreamEnded, RuntimeError)


@pytest.mark.parametrize("plugin, params", [(rp.cancel_ignoring, None), (rp.cancel_aware, {"answer": "continue"})])
def test_cancel_ignored_ends_the_stream_after_the_grace(events, context, clock, plugin, params):
    driver = StreamDriver(plugin, context, params or {}, cancel_grace=5.0, clock=clock)
    driver.step()
    driver.request_cancel()
    clock.advance(3.0)
    driver.request_cancel()  # the grace counts from the first request
    assert driver.step().kind == "pending"  # delivery: the plugin goes on
    clock.advance(1.9)
    assert driver.step().kind == "pending"  # within the grace: its outcomes come back
    name = plugin.__name__
    assert events == [(name, "called"), (name, "cancel seen")]  # delivered once
    clock.advance(0.1)
    error = driver.step()
    assert (error.kind, error.error_code, error.error_message, error.error_details) == (
        "error", codes.CANCEL_IGNORED, "plugin did not stop within 5.0 s of the cancel request", {"grace_seconds": "5.0"},
    )  # fmt: skip
    assert events[-1] == (name, "finally")
    assert driver.ended and driver.outcome is error and driver.polls == 4
    with pytest.raises(StreamEnded):
        driver.step()


def test_cancel_after_the_grace_is_still_delivered_once(events, context, clock):
    driver = StreamDriver(rp.cancel_aware, context, {"answer": "continue"}, cancel_grace=0.5, clock=clock)
    driver.step()
    driver.request_cancel()
    clock.advance(100.0)
    assert driver.step().kind == "pending"  # the plugin is told before the grace can end it
    assert driver.step().error_code == codes.CANCEL_IGNORED
    assert [e for _, e in events] == ["called", "cancel seen", "finally"]


def test_cancel_with_an_endless_grace_is_never_forced(events, context, clock):
    driver = StreamDriver(rp.cancel_ignoring, context, {}, cancel_grace=float("inf"), clock=clock)
    driver.request_cancel()
    # Not started: cancelled at once, whatever the grace.
    assert driver.step().kind == "cancelled"
    driver = StreamDriver(rp.cancel_ignoring, context, {}, cancel_grace=float("inf"), clock=clock)
    driver.step()
    driver.request_cancel()
    clock.advance(1e9)
    assert [driver.step().kind for _ in range(3)] == ["pending"] * 3


# ---- updates -----------------------------------------------------------------------------------


def stage_and_sent(outcome):
    return outcome.stage, outcome.assembly


def test_update_reaches_the_plugin_at_the_next_poll(events, context, poll_to_end):
    stream = start(rp.echo_params, context, {"k": "1"})
    assert stage_and_sent(stream.poll()) == ('{"k": "1"}', b"null")
    assert stage_and_sent(stream.poll()) == ('{"k": "1"}', b"null")  # no update: next()
    stream.update({"k": "2", "j": "x"})
    assert stream.params == {"k": "1"}  # stored, not yet delivered
    # Both ways: the plugin's StreamParams shows it, and yield gives it back.
    assert stage_and_sent(stream.poll()) == ('{"j": "x", "k": "2"}', b'{"j": "x", "k": "2"}')
    assert stream.params == {"k": "2", "j": "x"}
    assert stage_and_sent(stream.poll()) == ('{"j": "x", "k": "2"}', b"null")  # delivered once
    # Several updates before one poll: the last one wins, whole, not merged.
    stream.update({"a": "1"})
    stream.update({"b": "2"})
    assert stage_and_sent(stream.poll()) == ('{"b": "2"}', b'{"b": "2"}')
    stream.update({"stop": "now"})
    final = poll_to_end(stream)[-1]
    assert (final.kind, final.assembly) == ("final", b'{"stop": "now"}')
    assert events == [("echo_params", "called"), ("echo_params", "finally")]


def test_update_before_the_first_poll_is_what_the_plugin_starts_with(context):
    stream = start(rp.echo_params, context, {"k": "1"})
    stream.update({"k": "2"})
    # A generator's first resume cannot be a send(): it starts with the new params in hand.
    assert stage_and_sent(stream.poll()) == ('{"k": "2"}', b"null")


def test_update_reaches_an_iterator_through_its_params(context):
    seen = []

    class Reader:
        def __init__(self, params):
            self.params = params

        def __iter__(self):
            return self

        def __next__(self):
            seen.append(dict(self.params))
            return PollOutcome.pending()

    stream = start(lambda ctx, params: Reader(params), context, {"k": "1"})
    stream.poll()
    stream.update({"k": "2"})
    stream.poll()
    assert seen == [{"k": "1"}, {"k": "2"}]


def test_stream_params_are_read_only(context):
    holder = []

    def keep(ctx, params):
        holder.append(params)
        yield PollOutcome.final_(b"")

    start(keep, context, {"k": "v"}).poll()
    (params,) = holder
    assert isinstance(params, StreamParams) and isinstance(params, runner.StreamParams)
    assert params == {"k": "v"} and dict(params) == {"k": "v"} and len(params) == 1 and "k" in params
    assert repr(params) == "StreamParams({'k': 'v'})"
    with pytest.raises(TypeError):
        params["k"] = "w"
    with pytest.raises(AttributeError):
        params.update({"k": "w"})
    assert params == {"k": "v"}


class Text(str):
    pass


@pytest.mark.parametrize(
    "params, error, message",
    [
        ([("k", "v")], TypeError, "params must be a mapping of str to str, not list"),
        ("k=v", TypeError, "params must be a mapping of str to str, not str"),
        ({1: "v"}, TypeError, "params keys must be str, not int"),
        ({b"k": "v"}, TypeError, "params keys must be str, not bytes"),
        ({"k": 1}, TypeError, "params values must be str, not int (key 'k')"),
        ({"k": None}, TypeError, "params values must be str, not NoneType (key 'k')"),
        ({"k": b"v"}, TypeError, "params values must be str, not bytes (key 'k')"),
        ({"k" * 100: 1.5}, TypeError, "params values must be str, not float (key '" + "k" * 55 + "...')"),
        ({"k": "\ud800"}, ValueError, "params value of key 'k' is not UTF-8 text (it holds a lone surrogate)"),
        ({"\udfff": "v"}, ValueError, "params key '\\udfff' is not UTF-8 text (it holds a lone surrogate)"),
    ],
)
def test_params_are_a_mapping_of_str_to_str(context, params, error, message):
    with pytest.raises(error) as refused:
        start(rp.echo_params, context, params)
    assert str(refused.value) == message
    stream = start(rp.echo_params, context, {"k": "1"})
    stream.poll()
    with pytest.raises(error) as refused:
        stream.update(params)
    assert str(refused.value) == message
    assert stage_and_sent(stream.poll()) == ('{"k": "1"}', b"null")  # nothing stored


def test_params_accept_any_mapping_and_keep_plain_str(context):
    from types import MappingProxyType

    holder = []

    def keep(ctx, params):
        holder.append(params)
        yield PollOutcome.final_(b"")

    start(keep, context, MappingProxyType({Text("k"): Text("v")})).poll()
    ((key, value),) = holder[0].items()
    assert (type(key), type(value), key, value) == (str, str, "k", "v")
    with pytest.raises(TypeError, match="not NoneType"):
        start(keep, context).update(None)  # start takes None for no params; update does not
    start(keep, context).poll()
    assert dict(holder[1]) == {}


# ---- deadline, close, threads ------------------------------------------------------------------


def test_deadline_in_process_ends_the_stream_and_abandons_the_step(events, context):
    stream = start(rp.blocking, context)
    assert stream.poll(timeout=WAIT).assembly == b"before"  # answered in time
    error = stream.poll(timeout=0.05)
    assert (error.kind, error.error_code, error.error_message, error.error_details) == (
        "error", codes.DEADLINE_EXCEEDED, "plugin did not answer a poll within 0.05 s", {"timeout_seconds": "0.05"},
    )  # fmt: skip
    assert rp.ENTERED.is_set()  # the step is still running: abandoned, not stopped
    assert_closed_for_good(stream, error)
    # Once it yields, the abandoned step drops its outcome and closes the plugin.
    rp.RELEASE.set()
    assert rp.FINISHED.wait(WAIT)
    assert [e for _, e in events] == ["called", "released", "finally"]
    assert stream.outcome is error


@pytest.mark.parametrize("timeout, error", [(0, ValueError), (-1.0, ValueError), (float("nan"), ValueError), ("1", TypeError)])
def test_poll_timeout_must_be_positive_seconds(context, timeout, error):
    stream = start(rp.counting, context)
    with pytest.raises(error, match="timeout must be a number of seconds"):
        stream.poll(timeout=timeout)
    assert stream.poll(timeout=float("inf")).kind == "pending"


def test_poll_with_a_timeout_hands_back_what_the_step_raises(events, context):
    stream = start(rp.interrupted, context)
    stream.poll(timeout=WAIT)
    with pytest.raises(KeyboardInterrupt):
        stream.poll(timeout=WAIT)
    assert stream.outcome.error_details["type"] == "KeyboardInterrupt"
    with pytest.raises(StreamEnded):
        stream.poll(timeout=WAIT)


def test_close_ends_the_stream_without_an_outcome(events, context):
    with start(rp.counting, context) as stream:
        assert isinstance(stream, Stream)
        stream.poll()
    assert stream.ended and stream.outcome is None
    assert events == [("counting", "called"), ("counting", "finally")]
    with pytest.raises(StreamEnded, match="closed"):
        stream.poll()
    stream.close()  # idempotent
    assert events == [("counting", "called"), ("counting", "finally")]
    with start(rp.counting, context) as unstarted:
        pass
    assert unstarted.ended and unstarted.outcome is None
    assert events == [("counting", "called"), ("counting", "finally")]  # never called


def test_with_block_closes_on_an_exception(events, context):
    with pytest.raises(LookupError):
        with start(rp.counting, context) as stream:
            stream.poll()
            raise LookupError
    assert stream.ended and events[-1] == ("counting", "finally")


def test_repr_names_the_plugin_and_the_state(context):
    stream = start(rp.listed, context)
    assert repr(stream) == "<InProcessStream of listed, running>"
    stream.poll()
    stream.poll()
    assert repr(stream) == "<InProcessStream of listed, ended final>"
    stream = start(rp.listed, context)
    stream.close()
    assert repr(stream) == "<InProcessStream of listed, closed>"


def run_in_thread(target):
    """Runs `target` on a thread; returns (thread, result dict with 'value' or 'error')."""
    result = {}

    def run():
        try:
            result["value"] = target()
        except BaseException as exc:
            result["error"] = exc

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, result


def test_cancel_and_update_from_another_thread_during_a_poll(events, context):
    stream = start(rp.blocking, context)
    stream.poll()
    poller, polled = run_in_thread(stream.poll)
    assert rp.ENTERED.wait(WAIT)
    # While the plugin runs: requests return without waiting for it, a second poll is refused.
    requester, requested = run_in_thread(lambda: (stream.cancel(), stream.update({"k": "v"}), stream.cancel()))
    requester.join(WAIT)
    assert not requester.is_alive() and "error" not in requested
    with pytest.raises(StreamBusy, match="already being polled"):
        stream.poll()
    assert not stream.ended
    rp.RELEASE.set()
    poller.join(WAIT)
    assert not poller.is_alive()
    assert polled["value"].assembly == b"after"  # the running step was not disturbed
    outcome = stream.poll()  # the cancel, delivered now, escapes the plugin
    assert (outcome.kind, outcome.assembly) == ("cancelled", b"after")
    assert [e for _, e in events] == ["called", "released", "finally"]


def test_host_ending_a_stream_during_a_step_drops_the_steps_outcome(events, context):
    driver = StreamDriver(rp.blocking, context, {})
    driver.step()
    stepper, stepped = run_in_thread(driver.step)
    assert rp.ENTERED.wait(WAIT)
    lost = PollOutcome.error(codes.WORKER_DIED, "gone", {})
    assert driver.end_with(lost) is lost
    assert driver.end_with(PollOutcome.error("OTHER", "later", {})) is lost  # the first one stays
    driver.close()
    assert ("blocking", "finally") not in events  # a running generator cannot be closed yet
    rp.RELEASE.set()
    stepper.join(WAIT)
    assert not stepper.is_alive()
    assert isinstance(stepped["error"], StreamEnded)
    assert events[-1] == ("blocking", "finally")
    assert driver.outcome is lost and driver.polls == 2


# ---- the package -------------------------------------------------------------------------------


def test_public_names_are_documented():
    local = [name for name in runner.__all__ if name not in ("Pool", "TLSCredentials", "WorkerError")]
    for name in local:
        assert (getattr(runner, name).__doc__ or "").strip(), name
    for name in ("poll", "cancel", "update", "close", "ended", "outcome", "plugin"):
        assert (getattr(Stream, name).__doc__ or "").strip(), name
    for name in codes.__all__:
        assert getattr(codes, name) == name


def test_in_process_mode_needs_no_grpcio():
    script = (
        "import sys; sys.modules['grpc'] = None\n"
        "import vanzel_plugin_runner as r\n"
        "from vanzel_plugin_sdk import DispatchContext, PollOutcome\n"
        "def plugin(ctx):\n"
        "    yield PollOutcome.final_(b'ok')\n"
        "print(r.start(plugin, DispatchContext()).poll().assembly)\n"
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=dict(os.environ))
    assert (result.returncode, result.stdout, result.stderr) == (0, "b'ok'\n", "")
