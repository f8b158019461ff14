#!/usr/bin/python3
"""Accuracy of the trained cord detector on held-out phantoms and on the real CT.

Trains with the settings of a training recipe (default: the bundled model's,
models/default.train) on the recipe's phantoms: once on all of them (the
bundled model itself, byte for byte) and once per contrast on that contrast's
phantoms alone. Each model then finds the centerline of held-out phantoms
(other seeds, sizes, pixel sizes, slice thicknesses, curvatures and noise)
with every centerline method, and zevra_eval compares the result with the
phantom's cord mask. Last, the real CT of tests/data/ct_abdomen/ is cut in two
halves along the slices: a model trained on the first half with the same
options finds the centerline of the second.

Printed per model, contrast and method: the share of slices whose point lies
inside the cord mask, the mean and largest distance in mm to the centre of the
mask, and the detection time per volume (scoring and centerline, wall clock).

Usage: bench/accuracy.py [--bindir DIR] [--recipe FILE] [--ctypes LIST]
                         [--small] [--slices] [--keep DIR]
  --small   the short table: train on the first 6 recipe phantoms, test on
            6 held-out ones, all methods, mixed model only.
  --slices  after the tables, list every slice whose point is outside the mask.
"""
import argparse
import csv
import filecmp
import os
import shlex
import subprocess
import sys
import tempfile
import time

import nibabel as nib
import numpy as np

CTYPES = ["maxslice", "mmdist", "wmmdist", "dp1", "dpdt", "astar"]

# Held-out phantoms: seeds the recipe does not use, and a spread of the other
# settings (zevra_phantom options).
TEST_PHANTOMS = [
    "-seed=901 -contrast=t2",
    "-seed=902 -contrast=t1",
    "-seed=903 -contrast=t2 -size=320x320x40 -ps=0.5 -slice=4 -curvature=2",
    "-seed=904 -contrast=t1 -size=200x200x64 -ps=0.8 -slice=2.5 -noise=0.08",
    "-seed=905 -contrast=t2 -size=128x150x45 -pscol=1.25 -psrow=1.1 -slice=3.5 -noise=0.03",
    "-seed=906 -contrast=t1 -size=240x240x36 -ps=0.7 -slice=5 -curvature=0.5",
    "-seed=907 -contrast=t2 -size=180x180x70 -ps=0.9 -slice=2 -curvature=1.5 -noise=0.08",
    "-seed=908 -contrast=t1 -size=144x144x50 -ps=1.2 -slice=3 -curvature=2",
    "-seed=909 -contrast=t2 -size=160x200x40 -psrow=1 -pscol=0.8 -slice=4 -curvature=3",
    "-seed=910 -contrast=t1 -size=176x176x60 -ps=0.9 -slice=3 -noise=0.1",
    "-seed=911 -contrast=t2 -size=270x270x45 -ps=0.6 -slice=3.5 -curvature=1",
    "-seed=912 -contrast=t1 -size=130x130x80 -ps=1.25 -slice=2 -curvature=2.5 -noise=0.03",
]

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CT_DIR = os.path.join(ROOT, "tests", "data", "ct_abdomen")


def run(command):
    """Runs a program; a failure ends the benchmark with the program's last line."""
    if not os.access(command[0], os.X_OK):
        sys.exit(f"Error: {command[0]} is not there; build first (scripts/build.sh)")
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        last = (done.stdout.strip().splitlines() or ["no output"])[-1]
        sys.exit(f"Error: {os.path.basename(command[0])} failed "
                 f"(status {done.returncode}): {last}")
    return done


def read_recipe(path):
    """The training options and the phantoms (option lists) of a recipe file."""
    options, phantoms = [], []
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            key, _, value = line.partition(":")
            if key == "options":
                options += shlex.split(value)
            elif key == "phantom":
                phantoms.append(shlex.split(value))
            else:
                sys.exit(f"Error: {path}: unknown key '{key}'")
    return options, phantoms


def contrast_of(phantom_options):
    for o in phantom_options:
        if o.startswith("-contrast="):
            return o.split("=", 1)[1]
    return "t2"


def make_phantoms(bindir, directory, option_lists, prefix):
    """Writes the phantoms; returns (image, mask, contrast, options) per phantom."""
    made = []
    for i, options in enumerate(option_lists):
        image = os.path.join(directory, f"{prefix}{i}.nii.gz")
        mask = os.path.join(directory, f"{prefix}{i}_mask.nii.gz")
        run([os.path.join(bindir, "zevra_phantom"), *options, image, mask])
        made.append((image, mask, contrast_of(options), " ".join(options)))
    return made


def train(bindir, directory, name, options, pairs):
    """Trains in list mode; returns the model root and the wall time in s."""
    lists = []
    for k, kind in enumerate(("images", "masks")):
        path = os.path.join(directory, f"{name}_{kind}.txt")
        with open(path, "w") as f:
            f.write("".join(p[k] + "\n" for p in pairs))
        lists.append(path)
    root = os.path.join(directory, name)
    t0 = time.perf_counter()
    run([os.path.join(bindir, "zevra_train_svm"), *options, "-list=true", root, *lists])
    return root, time.perf_counter() - t0


def detect(bindir, model, image, mask, ctype, outroot):
    """Per-slice (distance in mm, inside) of one detection, and its wall time."""
    t0 = time.perf_counter()
    run([os.path.join(bindir, "zevra_detect"), f"-ctype={ctype}", model, image, outroot])
    elapsed = time.perf_counter() - t0
    table = outroot + "_eval.csv"
    run([os.path.join(bindir, "zevra_eval"), f"-csv={table}", outroot + "_ctr.txt", mask])
    with open(table) as f:
        rows = [r for r in csv.DictReader(f) if r["status"] == "compared"]
    return [(float(r["distance_mm"]), r["inside"] == "1", int(r["slice"])) for r in rows], elapsed


def row(label, results, times):
    d = np.array([r[0] for r in results])
    inside = np.mean([r[1] for r in results]) * 100
    return (f"| {label} | {len(d)} | {inside:.1f} | {d.mean():.2f} | {d.max():.2f} "
            f"| {np.mean(times):.2f} |")


HEADER = ("| model, contrast, ctype | slices | inside % | mean mm | max mm | detect s |\n"
          "|---|---|---|---|---|---|")


def evaluate(bindir, directory, model, label, tests, ctypes, outside):
    """Prints one table row per contrast and method for `model` on `tests`."""
    for contrast in sorted({t[2] for t in tests}):
        for ctype in ctypes:
            results, times = [], []
            for i, (image, mask, c, options) in enumerate(tests):
                if c != contrast:
                    continue
                r, t = detect(bindir, model, image, mask, ctype,
                              os.path.join(directory, f"{label}_{ctype}_{i}"))
                results += r
                times.append(t)
                outside += [(label, ctype, options, s, d) for d, ins, s in r if not ins]
            print(row(f"{label}, {contrast}, {ctype}", results, times), flush=True)


def split_ct(directory):
    """Writes the first and second half (along the slices) of the real CT and its mask."""
    halves = {}
    for kind in ("ct", "cord_mask"):
        volume = nib.load(os.path.join(CT_DIR, f"{kind}.nii.gz"))
        data = np.asanyarray(volume.dataobj)
        half = data.shape[2] // 2
        for part, cut in (("first", slice(0, half)), ("second", slice(half, None))):
            affine = volume.affine.copy()
            affine[:3, 3] += affine[:3, 2] * cut.indices(data.shape[2])[0]
            path = os.path.join(directory, f"{kind}_{part}.nii.gz")
            nib.save(nib.Nifti1Image(np.ascontiguousarray(data[:, :, cut]), affine,
                                     volume.header), path)
            halves[kind, part] = path
    return halves


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bindir", default=os.path.join(ROOT, "build", "bin"))
    parser.add_argument("--recipe", default=os.path.join(ROOT, "models", "default.train"))
    parser.add_argument("--ctypes", default=",".join(CTYPES))
    parser.add_argument("--small", action="store_true")
    parser.add_argument("--slices", action="store_true")
    parser.add_argument("--keep", help="keep the volumes in this directory")
    args = parser.parse_args()
    ctypes = args.ctypes.split(",")
    if not os.path.isfile(args.recipe):
        sys.exit(f"Error: no recipe file {args.recipe}")
    options, recipe_phantoms = read_recipe(args.recipe)
    test_phantoms = [shlex.split(p) for p in TEST_PHANTOMS]
    if args.small:
        recipe_phantoms, test_phantoms = recipe_phantoms[:6], test_phantoms[:6]

    with tempfile.TemporaryDirectory() as tmp:
        directory = args.keep or tmp
        os.makedirs(directory, exist_ok=True)
        training = make_phantoms(args.bindir, directory, recipe_phantoms, "train")
        tests = make_phantoms(args.bindir, directory, test_phantoms, "test")
        print(f"training options: {' '.join(options)}")
        print(f"{len(training)} training phantoms ({args.recipe}), {len(tests)} held-out:")
        for t in tests:
            print(f"  {t[3]}")
        models = [("mixed", training)]
        if not args.small:
            models += [(c, [p for p in training if p[2] == c]) for c in ("t1", "t2")]
        trained = []
        for name, pairs in models:
            root, seconds = train(args.bindir, directory, name, options, pairs)
            print(f"training {name} on {len(pairs)} phantoms: {seconds:.1f} s")
            if name == "mixed" and not args.small:
                bundled = args.recipe[: -len(".train")] + ".yml"
                same = os.path.exists(bundled) and filecmp.cmp(root + ".yml", bundled, False)
                print(f"  the same bytes as {bundled}: {'yes' if same else 'no'}")
            trained.append((name, root, [t for t in tests if name == "mixed" or t[2] == name]))

        outside = []
        print()
        print(HEADER)
        for name, root, own_tests in trained:
            evaluate(args.bindir, directory, root, name, own_tests, ctypes, outside)

        if not args.small:
            ct = split_ct(directory)
            root, seconds = train(args.bindir, directory, "ct_first_half", options,
                                  [(ct["ct", "first"], ct["cord_mask", "first"])])
            print(f"\nreal CT: trained on slices 0-14 in {seconds:.1f} s, "
                  "centerline of slices 15-29")
            print(HEADER)
            evaluate(args.bindir, directory, root, "ct",
                     [(ct["ct", "second"], ct["cord_mask", "second"], "ct", "real CT")],
                     ctypes, outside)
        if args.slices:
            print("\nslices outside the cord mask:")
            for label, ctype, phantom, s, d in outside:
                print(f"  {label} {ctype} [{phantom}] slice {s}: {d:.2f} mm")


if __name__ == "__main__":
    main()
