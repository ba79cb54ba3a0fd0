"""Draws the benchmark's one figure from build/results.json: for each interpreter, each peer's
and each floor's median time over vanzel_plugin_sdk's, per operation (log scale; the module is
the line at 1). Run by run.py in its own venv with matplotlib."""

import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import cases  # noqa: E402

COLORS = {
    "dataclass": "#4c72b0",
    "slots": "#55a868",
    "msgspec": "#c44e52",
    "nanobind": "#8172b2",
    "pybind11": "#ccb974",
    cases.FLOOR: "#9a9a9a",
}


def main(results_path: str, png_path: str) -> None:
    runs = json.load(open(results_path))
    others = [p for p in cases.PEERS if p != cases.MODULE] + [cases.FLOOR]
    labels = [op.label for op in cases.OPERATIONS]
    height = 3.1 * len(runs) + 1.8
    figure, axes = plt.subplots(len(runs), 1, figsize=(14, height), sharex=True, squeeze=False)
    width = 0.8 / len(others)
    for axis, run in zip(axes[:, 0], runs):
        for i, peer in enumerate(others):
            xs, ys, alphas = [], [], []
            for x, op in enumerate(cases.OPERATIONS):
                results = run["results"][op.key]
                if peer in results:
                    xs.append(x - 0.4 + width * (i + 0.5))
                    ys.append(results[peer]["median"] / results[cases.MODULE]["median"])
                    alphas.append(0.4 if (peer, op.key) in cases.SHARING else 1.0)
            bars = axis.bar(xs, ys, width, color=COLORS[peer], label=cases.PEER_TITLES[peer],
                            hatch="//" if peer == cases.FLOOR else None, edgecolor="white",
                            linewidth=0.3)
            for bar, alpha in zip(bars, alphas):
                bar.set_alpha(alpha)
        axis.axhline(1.0, color="black", linewidth=1)
        axis.set_yscale("log")
        axis.set_ylabel("time / module")
        axis.set_title(f"CPython {run['python']}", loc="left", fontsize=10)
        axis.grid(axis="y", which="both", alpha=0.3)
    axes[-1, 0].set_xticks(range(len(labels)))
    axes[-1, 0].set_xticklabels(labels, rotation=25, ha="right", fontsize=8)
    handles, names = axes[0, 0].get_legend_handles_labels()
    figure.suptitle("Median time of each peer over vanzel_plugin_sdk's (the line at 1); above "
                    "the line the module is faster.\nFaded: the peer shares immutable elements "
                    "with its caller instead of copying them, so it does less work.",
                    y=1 - 0.1 / height, fontsize=11)
    figure.legend(handles, names, loc="upper center", ncol=len(others), frameon=False,
                  bbox_to_anchor=(0.5, 1 - 0.6 / height))
    figure.tight_layout(rect=(0, 0, 1, 1 - 0.95 / height))
    figure.savefig(png_path, dpi=100)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
