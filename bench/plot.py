"""Draws the side-by-side results: CPU per pass of each sampler, and the
distribution of edge-to-line latencies of each button watcher.

usage: python3 bench/plot.py RESULTS_DIR   (writes RESULTS_DIR/bench.png)
"""
import csv
import statistics
import sys
from collections import defaultdict

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def read(path, key, value):
    columns = defaultdict(list)
    with open(path, newline="") as table:
        for row in csv.DictReader(table):
            columns[row[key]].append(float(row[value]))
    return columns


def main(results):
    passes = read(f"{results}/passes.csv", "program", "cpu_us_per_pass")
    latency = read(f"{results}/latency.csv", "program", "latency_us")
    figure, (left, right) = plt.subplots(1, 2, figsize=(12, 4.5))

    names = list(passes)
    medians = [statistics.median(passes[n]) for n in names]
    bars = left.bar(names, medians, color=["tab:blue", "tab:gray", "tab:orange", "tab:green"])
    left.set_yscale("log")
    left.set_ylabel("CPU per pass (µs, log scale)")
    left.set_title("Sampler, pause removed: median of rounds")
    for bar, value in zip(bars, medians):
        left.annotate(f"{value:.1f}", (bar.get_x() + bar.get_width() / 2, value),
                      ha="center", va="bottom")

    for name, values in latency.items():
        ordered = sorted(values)
        fractions = [(i + 1) / len(ordered) for i in range(len(ordered))]
        right.plot(ordered, fractions, label=f"{name} (median {statistics.median(ordered):.0f} µs)")
    right.set_xscale("log")
    right.set_xlabel("edge to line (µs, log scale)")
    right.set_ylabel("fraction of edges")
    right.set_title("Button latency, cumulative")
    right.legend(loc="lower right")
    right.grid(True, which="both", alpha=0.3)

    figure.tight_layout()
    figure.savefig(f"{results}/bench.png", dpi=100)


if __name__ == "__main__":
    main(sys.argv[1])
