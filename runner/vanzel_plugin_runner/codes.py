"""The error codes that the runner puts in an ``error`` outcome.

They are stable: a host matches on them (``outcome.error_code == codes.PLUGIN_RAISED``). Each
code's value is its own name. Codes a plugin chooses for its own errors are the plugin's
business; these are the ones the runner gives when the plugin, or the process running it, did
not answer as a plugin must.
"""

__all__ = [
    "PLUGIN_RAISED",
    "PLUGIN_BAD_OUTCOME",
    "PLUGIN_ENDED",
    "CANCEL_IGNORED",
    "DEADLINE_EXCEEDED",
    "WORKER_DIED",
    "WORKER_UNREACHABLE",
]

PLUGIN_RAISED = "PLUGIN_RAISED"
"""The plugin raised an exception. Details: ``type`` (the exception's qualified type name),
``message`` (``str(exception)``) and ``traceback`` (the formatted traceback, from the plugin's
frames on). A message longer than 16 KiB characters or a traceback longer than 64 KiB keeps its
head and tail around a note of how much was cut."""

PLUGIN_BAD_OUTCOME = "PLUGIN_BAD_OUTCOME"
"""The plugin yielded something other than a ``PollOutcome``, or calling it gave something
that is not iterable. Details: ``type`` (the qualified type name of what it gave)."""

PLUGIN_ENDED = "PLUGIN_ENDED"
"""The plugin's iterator ended without a terminal outcome (``cancelled``, ``final`` or
``error``). Details: ``polls`` (the number of polls the stream answered, this one included)."""

CANCEL_IGNORED = "CANCEL_IGNORED"
"""The plugin went on yielding non-terminal outcomes for longer than the cancel grace period
after a cancel request. Details: ``grace_seconds``."""

DEADLINE_EXCEEDED = "DEADLINE_EXCEEDED"
"""A poll with a timeout was not answered in time. Details: ``timeout_seconds``."""

WORKER_DIED = "WORKER_DIED"
"""The worker process running the stream died. The message names the signal or the exit
status; details: ``worker_pid``, ``signal`` or ``exit_status``, and ``memory_limit_bytes`` when
the worker stopped at its memory cap."""

WORKER_UNREACHABLE = "WORKER_UNREACHABLE"
"""A remote worker, or the channel to it, failed. Details: ``address`` and ``grpc_status``."""
