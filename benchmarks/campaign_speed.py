"""How the design campaign of examples/campaign.py scales with the workers of its local cluster:
the time from sending the designs to the last outcome back (the cluster's start and stop left
out, each sample on a cluster of its own), on one worker and on two, in the campaign's default
batches and, with --unbatched, one design per task. The settings take turns in each round;
prints the median of each and the ratio of one worker's median to two's.

    python3 benchmarks/campaign_speed.py --designs 3000 --designs 30000 --repeat 7

Before each sample it waits (at most --quiet seconds) for the machine's processors to be idle
(90% over half a second, from /proc/stat), so that other work on a shared machine takes as few
processors from the workers as it can; the tables say how idle it was. Needs the module and Dask
(`pip install ".[dask]"`). Not part of the test suite."""

import argparse
import io
import os
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

import campaign  # noqa: E402


def idle_fraction(seconds=0.5):
    """The share of all processors' time spent idle over `seconds` (Linux's /proc/stat)."""

    def sample():
        with open("/proc/stat") as stat:
            fields = [int(value) for value in stat.readline().split()[1:]]
        return fields[3] + fields[4], sum(fields)  # idle + iowait, total

    idle_before, total_before = sample()
    time.sleep(seconds)
    idle_after, total_after = sample()
    return (idle_after - idle_before) / max(1, total_after - total_before)


def wait_for_quiet(limit):
    """Waits until the processors are 90% idle, for at most `limit` seconds; the last idle share."""
    deadline = time.monotonic() + limit
    while True:
        idle = idle_fraction()
        if idle >= 0.9 or time.monotonic() > deadline:
            return idle


def workers_processor_time(client):
    """The processor seconds that the cluster's worker processes have used so far, summed."""
    return sum(client.run(time.process_time).values())


def measure(designs, workers, batch, quiet):
    """(seconds, idle share before, this process's processor seconds, the workers' processor
    seconds) from submitting `designs` to the last outcome gathered, on a new local cluster of
    `workers` processes, `batch` designs per task (None: the default). This process holds the
    scheduler and the client: its processor time is the host's share of the campaign."""
    cluster = campaign.local_cluster(workers)
    client = campaign.connect(cluster.scheduler_address, 30)
    submitted = None
    try:
        threads = sum(client.nthreads().values())
        idle = wait_for_quiet(quiet)
        workers_before = workers_processor_time(client)
        host_before = time.process_time()
        start = time.perf_counter()
        submitted = campaign.submit(client, designs, batch or campaign.default_batch(len(designs), threads))
        outcomes = campaign.gather(submitted, len(designs), campaign.ProgressBar(len(designs), io.StringIO()))
        elapsed = time.perf_counter() - start
        host = time.process_time() - host_before
        workers_used = workers_processor_time(client) - workers_before
    finally:
        campaign.shut_down(client, cluster, submitted, 30)
    assert len(outcomes) == len(designs)
    return elapsed, idle, host, workers_used


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--designs", type=int, action="append", help="designs of a campaign (3000); repeatable")
    parser.add_argument("--repeat", type=int, default=7, help="rounds (7)")
    parser.add_argument("--unbatched", action="store_true", help="also one design per task")
    parser.add_argument("--quiet", type=float, default=120, help="longest wait for idle processors per sample, s (120)")
    args = parser.parse_args()
    import cloudpickle

    # The examples' functions go to the workers by value, as when the campaign runs as a script.
    cloudpickle.register_pickle_by_value(campaign.plugins)
    cloudpickle.register_pickle_by_value(campaign)
    print("| designs | per task | 1 worker | 2 workers | 1 / 2 | idle before (min-max) |")
    print("|---:|---|---:|---:|---:|---|")
    for count in args.designs or [3000]:
        designs = campaign.designs(count, 0)
        batches = [None] + ([1] if args.unbatched else [])
        times = {(workers, batch): [] for batch in batches for workers in (1, 2)}
        used = {setting: [] for setting in times}
        idles = []
        for round_ in range(args.repeat):
            for setting in times:
                elapsed, idle, host, workers_used = measure(designs, *setting, args.quiet)
                times[setting].append(elapsed)
                used[setting].append((host, workers_used))
                idles.append(idle)
            print(f"{count} designs, round {round_ + 1}: " + ", ".join(f"{t[-1]:.3f} s" for t in times.values()), file=sys.stderr)
        for batch in batches:
            one, two = (statistics.median(times[(workers, batch)]) for workers in (1, 2))
            per_task = f"{campaign.default_batch(count, 1)} / {campaign.default_batch(count, 2)}" if batch is None else batch
            print(
                f"| {count:,} | {per_task} | {one:.3f} s | {two:.3f} s | {one / two:.2f} | "
                f"{min(idles):.0%}-{max(idles):.0%} |"
            )
        # Where the processors went (medians): with the host's share h of the workers' processor
        # time, two workers and the host on this machine's processors need at least
        # (1 + h) * workers' time / processors, whatever the scheduling.
        cores = os.cpu_count() or 1
        for (workers, batch), pairs in used.items():
            host = statistics.median(h for h, _ in pairs)
            spent = statistics.median(w for _, w in pairs)
            elapsed = statistics.median(times[(workers, batch)])
            print(
                f"{count:,} designs, {workers} worker(s), per task {batch or 'default'}: host {host:.3f} s, "
                f"workers {spent:.3f} s of processor time in {elapsed:.3f} s; busy {(host + spent) / (cores * elapsed):.0%} "
                f"of {cores} processors; host/workers {host / spent:.2f}",
                file=sys.stderr,
            )


if __name__ == "__main__":
    main()
