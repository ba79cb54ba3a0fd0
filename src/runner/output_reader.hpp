// The reader of a local worker's output (its stdout and stderr, one pipe).
#pragma once

#include "runner/pool_core.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace runner {

// Reads the worker's output from `fd` until its end (then closes it), handing each line to the
// pool's output sink. A line that the worker marked (\x1e<plugin>\x1f<stream>\x1f<text>) names its
// plugin and stream; a line longer than 64 KiB is handed over in pieces, each with its line's
// mark. Unmarked lines are also kept as the worker's tail, which explains a failed start.
void read_output(detail::PoolCore& core, const WorkerPtr& worker, int fd);

}  // namespace runner

VANZEL_PLUGIN_SDK_END_NAMESPACE
