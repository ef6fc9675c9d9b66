"""Recall@10 against queries per second, Zolvex beside hnswlib, from the CSV
that ann_bench writes: python3 ann_plot.py <csv> <png>."""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt

rows = list(csv.DictReader(open(sys.argv[1])))
fig, axes = plt.subplots(1, 3, figsize=(15, 5))
panels = [("single", "qps", "one calling thread, queries per wall-second"),
          ("single", "qps_cpu", "one calling thread, queries per CPU-second"),
          ("bulk", "qps", "all cores, queries per wall-second")]
for ax, (mode, col, title) in zip(axes, panels):
    for lib, style in (("zolvex", "o-"), ("zolvex-p1", "^-"), ("hnswlib", "s--")):
        pts = sorted((float(r["recall"]), float(r[col])) for r in rows if r["library"] == lib and r["mode"] == mode)
        if pts:
            ax.plot([p[0] for p in pts], [p[1] for p in pts], style, label=lib)
    ax.set_yscale("log")
    ax.set_xlabel("recall@10")
    ax.set_ylabel(col.replace("_", " per "))
    ax.set_title(title, fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
fig.suptitle("Fashion-MNIST 60,000 x 784, k = 10")
fig.tight_layout()
fig.savefig(sys.argv[2], dpi=100)
