#!/usr/bin/python3
"""Centerline precision on held-out phantoms, for several models and path settings.

Writes the held-out phantoms (once) into WORK, scores each with every model
(once per model), then runs the centerline stage of zevra_detect on the saved
responses (MODEL NONE) for every setting and compares the points of the -world
CSV, voxel and refined, with the centre of mass of each slice of the cord mask.

Usage:
  bench/precision_sweep.py WORK --models NAME=ROOT... --settings "LABEL:OPTIONS"...
    [--phantoms FILE]

FILE lists one phantom per line: NAME zevra_phantom options. Each setting is a
label and the zevra_detect options it runs with, e.g. "dpdt-l1:-ctype=dpdt
-lambda=1". Prints one line per model and setting: the mean, 95th percentile and
maximum distance in mm of the voxel points and of the refined points over all
slices, the share of voxel points inside the cord, and for -smooth settings
the lambda it gave on each volume (median and range).
"""
import argparse
import os
import re
import subprocess
import sys

import nibabel as nib
import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(ROOT, "build", "bin")

# Neck phantoms of every MR contrast, pixel sizes 0.5 to 1.25 mm, slices of 2
# to 5 mm, other seeds than the bundled model's recipe.
DEFAULT_PHANTOMS = """
h01 -seed=901 -contrast=t2
h02 -seed=902 -contrast=t1
h03 -seed=903 -contrast=t2 -size=320x320x40 -ps=0.5 -slice=4 -curvature=2
h04 -seed=904 -contrast=t1 -size=200x200x64 -ps=0.8 -slice=2.5 -noise=0.08
h05 -seed=905 -contrast=t2 -size=128x150x45 -pscol=1.25 -psrow=1.1 -slice=3.5 -noise=0.03
h06 -seed=906 -contrast=t1 -size=240x240x36 -ps=0.7 -slice=5 -curvature=0.5
h07 -seed=907 -contrast=t2 -size=180x180x70 -ps=0.9 -slice=2 -curvature=1.5 -noise=0.08
h08 -seed=908 -contrast=t1 -size=144x144x50 -ps=1.2 -slice=3 -curvature=2
h09 -seed=921 -contrast=t2fs -size=200x200x50 -ps=0.8 -slice=3 -curvature=1.5
h10 -seed=922 -contrast=t2star -size=256x256x40 -ps=0.6 -slice=3 -curvature=1
h11 -seed=923 -contrast=ssfse -size=160x160x40 -ps=1 -slice=4
h12 -seed=924 -contrast=t2 -size=320x320x60 -ps=0.5 -slice=2 -curvature=3
h13 -seed=925 -contrast=t1 -size=320x320x45 -ps=0.5 -slice=3 -curvature=2.5
h14 -seed=926 -contrast=t2 -size=300x300x60 -ps=0.5 -slice=2.5 -curvature=2
"""


def run(args):
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"Error: {' '.join(args)}: {(done.stdout + done.stderr).strip()}")
    return done.stdout + done.stderr


def phantoms(work, listing):
    names = []
    for line in listing.splitlines():
        fields = line.split()
        if not fields:
            continue
        name, options = fields[0], fields[1:]
        image = os.path.join(work, f"{name}.nii.gz")
        mask = os.path.join(work, f"{name}_cord.nii.gz")
        if not os.path.exists(mask):
            run([os.path.join(BIN, "zevra_phantom"), *options, image, mask])
        names.append(name)
    return names


def reference(work, name):
    """Per slice the mask's centre of mass (column, row) or None, and the pixel size."""
    img = nib.load(os.path.join(work, f"{name}_cord.nii.gz"))
    mask = np.asarray(img.dataobj)  # [column, row, slice]
    centres = []
    for z in range(mask.shape[2]):
        idx = np.argwhere(mask[:, :, z] > 0)
        centres.append(idx.mean(axis=0) if len(idx) else None)
    return mask, centres, img.header.get_zooms()[:2]


def distances(csv, mask, centres, zooms):
    rows = np.genfromtxt(csv, delimiter=",", names=True)
    voxel, refined, inside = [], [], []
    for r in rows:
        z = int(r["slice"])
        c = centres[z]
        if c is None:
            continue
        voxel.append(np.hypot((r["column"] - c[0]) * zooms[0], (r["row"] - c[1]) * zooms[1]))
        refined.append(np.hypot((r["column_refined"] - c[0]) * zooms[0],
                                (r["row_refined"] - c[1]) * zooms[1]))
        inside.append(mask[int(r["column"]), int(r["row"]), z] > 0)
    return voxel, refined, inside


def summary(d):
    d = np.asarray(d)
    return f"mean {d.mean():.2f} p95 {np.percentile(d, 95):.2f} max {d.max():.2f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("work")
    parser.add_argument("--models", nargs="+", required=True)
    parser.add_argument("--settings", nargs="+", required=True)
    parser.add_argument("--phantoms")
    a = parser.parse_args()
    os.makedirs(a.work, exist_ok=True)
    listing = open(a.phantoms).read() if a.phantoms else DEFAULT_PHANTOMS
    names = phantoms(a.work, listing)
    refs = {n: reference(a.work, n) for n in names}
    for model in a.models:
        label, root = model.split("=", 1)
        scored = os.path.join(a.work, label)
        os.makedirs(scored, exist_ok=True)
        for n in names:
            svm = os.path.join(scored, f"{n}_svm.nii")
            if not os.path.exists(svm):
                run([os.path.join(BIN, "zevra_detect"), "-ext=.nii", root,
                     os.path.join(a.work, f"{n}.nii.gz"), os.path.join(scored, n)])
        for setting in a.settings:
            slabel, options = setting.split(":", 1)
            voxel, refined, inside, lambdas = [], [], [], []
            for n in names:
                out = os.path.join(scored, "path", n)
                os.makedirs(os.path.dirname(out), exist_ok=True)
                text = run([os.path.join(BIN, "zevra_detect"), *options.split(), "-world",
                            "-ext=.nii", "NONE", os.path.join(scored, f"{n}_svm.nii"), out])
                m = re.search(r"smooth \S+: lambda (\S+)", text)
                if m:
                    lambdas.append(float(m.group(1)))
                v, r, i = distances(out + "_ctr.csv", *refs[n])
                voxel += v
                refined += r
                inside += i
            extra = ""
            if lambdas:
                extra = (f"  lambda median {np.median(lambdas):.3g} "
                         f"({min(lambdas):.3g}-{max(lambdas):.3g})")
            print(f"{label:10s} {slabel:14s} voxel {summary(voxel)} | refined {summary(refined)}"
                  f" | inside {100 * np.mean(inside):.1f}%{extra}", flush=True)


if __name__ == "__main__":
    main()
