#!/usr/bin/python3
"""Plots of a bench/run result file (Debian's python3-matplotlib):

    bench/plot.py RESULTS.json OUT_DIR [--before BEFORE.json]

writes OUT_DIR/latency.png (the action latency distributions beside the protocol model's)
and OUT_DIR/cycle.png (the monitor cycle's cost against the number of float records, beside
the interface floor and the bare scan; with --before, also the cycle of an earlier run).
"""
import argparse
import json
import os
import statistics

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def cdf(ax, values, label, style):
    s = sorted(values)
    n = len(s)
    ax.step(s, [(i + 1) / n for i in range(n)], style, where="post", label="%s (n=%d)" % (label, n))


def latency_plot(results, path):
    lat = results["latency"]
    fig, (a, b) = plt.subplots(1, 2, figsize=(11, 4.2), sharey=True)
    cdf(a, lat["peer"], "plug-in, raw-records peer", "-")
    cdf(a, lat["model"], "protocol model", "--")
    a.set_title("Posted action until the status shows it\n(peer polls every 0.2 ms)")
    cdf(b, lat["activated"], "blocking grip, activated process", "-")
    cdf(b, lat["bound"], "blocking grip, second bound process", "-.")
    cdf(b, lat["model_blocking"], "protocol model, 10 ms polls", "--")
    b.set_title("Blocking grip until it returns")
    for ax in (a, b):
        ax.set_xlabel("latency (ms); one period = 10 ms")
        ax.grid(True, alpha=0.3)
        ax.legend(loc="lower right", fontsize=8)
    a.set_ylabel("fraction of actions")
    fig.suptitle("Action latency (%s)" % results["machine"], fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def series(gbench, prefix, sizes):
    med, lo, hi = [], [], []
    for n in sizes:
        v = gbench["%s/%d" % (prefix, n)]
        m = statistics.median(v)
        med.append(m)
        lo.append(m - min(v))
        hi.append(max(v) - m)
    return med, [lo, hi]


def cycle_plot(results, path, before):
    sizes = [1, 16, 256, 4096]
    fig, ax = plt.subplots(figsize=(6.5, 4.5))
    for data, prefix, label, style in (
        (results, "cycle", "monitor cycle, simulated tool board", "o-"),
        (results, "cycle_floor_board", "monitor cycle, board that costs nothing", "d-"),
        (results, "interface_floor", "interface floor (virtual call + aliasing handle)", "x--"),
        (results, "bare_scan", "bare scan under one lock + 2 cells", "s:"),
        (before, "cycle", "monitor cycle, simulated tool board, before", "^:"),
    ):
        if data is None or "%s/1" % prefix not in data["gbench"]:
            continue
        med, err = series(data["gbench"], prefix, sizes)
        ax.errorbar(sizes, [m / 1000 for m in med], yerr=[[e / 1000 for e in err[0]],
                                                          [e / 1000 for e in err[1]]],
                    fmt=style, capsize=3, label=label)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("float records served by the I/O service")
    ax.set_ylabel("cost per cycle (µs), median and min..max")
    ax.set_title("Monitor cycle: getStatus + onTick, nothing posted", fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    ap.add_argument("out_dir")
    ap.add_argument("--before")
    args = ap.parse_args()
    with open(args.results) as f:
        results = json.load(f)
    before = None
    if args.before:
        with open(args.before) as f:
            before = json.load(f)
    latency_plot(results, os.path.join(args.out_dir, "latency.png"))
    cycle_plot(results, os.path.join(args.out_dir, "cycle.png"), before)


if __name__ == "__main__":
    main()
