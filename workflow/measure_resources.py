#!/usr/bin/python3
"""Measures what one detection and one training job of the workflow take:
peak resident memory and wall time (GNU time), one thread, on phantoms from
0.2 to 52 million voxels and on the bundled real CT, and training on sets of
phantoms with the workflow's default training options. Prints each run next
to what the workflow asks the scheduler for (zevra_study/resources.py), so
the constants there can be checked against the machine at hand.

  workflow/measure_resources.py [--quick]

--quick leaves out the largest volumes (a few minutes less).
"""
import argparse
import os
import shlex
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)

from zevra_study.bids import read_geometry  # noqa: E402
from zevra_study.resources import (  # noqa: E402
    detect_mem_mb,
    detect_runtime_min,
    model_pixel_area,
    train_mem_mb,
    train_runtime_min,
)

BIN = os.path.join(REPO, "build", "bin")
MODEL = os.path.join(REPO, "models", "default")
CT = os.path.join(REPO, "tests", "data", "ct_abdomen", "ct.nii.gz")
TRAIN_OPTIONS = "-incr=10 -hogbs=4 -hogcs=2 -hogbstr=4"

# (columns x rows x slices, in-plane pixel mm, slice mm)
DETECT_SIZES = [("96x96x20", 1, 3), ("160x160x60", 1, 3), ("320x320x100", 0.5, 2), ("512x512x200", 0.5, 1)]
# (pairs, size, in-plane pixel mm)
TRAIN_SETS = [(4, "160x160x60", 1), (4, "320x320x60", 0.5)]


def timed(cmd):
    """(wall seconds, peak resident MB) of one run, which must succeed."""
    out = subprocess.run(["/usr/bin/time", "-f", "%e %M"] + cmd, env=dict(os.environ, OMP_NUM_THREADS="1"),
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"Error: {shlex.join(cmd)} failed: {out.stdout[-300:]}{out.stderr[-300:]}")
    wall, kb = out.stderr.strip().splitlines()[-1].split()
    return float(wall), int(kb) / 1024


def phantom(folder, name, size, ps, slice_mm, seed):
    image, mask = os.path.join(folder, name + ".nii.gz"), os.path.join(folder, name + "_mask.nii.gz")
    subprocess.run([os.path.join(BIN, "zevra_phantom"), f"-seed={seed}", f"-size={size}", f"-ps={ps}",
                    f"-slice={slice_mm}", image, mask], check=True, capture_output=True)
    return image, mask


def measure_detection(folder, sizes):
    print("detection (zevra_detect -axial -world -qc -ext=.nii.gz -ctype=dpdt, OMP_NUM_THREADS=1)")
    print(f"{'volume':>24} {'Mvoxels':>8} {'Mpixels':>8} {'wall s':>7} {'peak MB':>8} {'asks MB':>8} {'asks min':>8}")
    area = model_pixel_area(MODEL + ".yml")
    volumes = [(size, *phantom(folder, f"d{i}", size, ps, sl, 50 + i)[:1]) for i, (size, ps, sl) in enumerate(sizes)]
    volumes.append(("real CT 122x101x30", CT))
    for label, image in volumes:
        voxels, inplane = read_geometry(image)
        out = os.path.join(folder, "out")
        wall, peak = timed([os.path.join(BIN, "zevra_detect"), "-axial", "-world", f"-qc={out}.png", "-ext=.nii.gz",
                            "-ctype=dpdt", MODEL, image, out])
        pixels = voxels * inplane / area
        print(f"{label:>24} {voxels / 1e6:8.2f} {pixels / 1e6:8.2f} {wall:7.2f} {peak:8.0f} "
              f"{detect_mem_mb(voxels):8d} {detect_runtime_min(voxels, inplane, area):8d}")


def measure_training(folder, sets):
    print(f"\ntraining (zevra_train_svm -axial -list=true {TRAIN_OPTIONS}, OMP_NUM_THREADS=1)")
    print(f"{'set':>24} {'Mvoxels':>8} {'Mpixels':>8} {'wall s':>7} {'peak MB':>8} {'asks MB':>8} {'asks min':>8}")
    for n, (pairs, size, ps) in enumerate(sets):
        made = [phantom(folder, f"t{n}_{i}", size, ps, 3, 300 + 10 * n + i) for i in range(pairs)]
        lists = []
        for column, name in ((0, "images.txt"), (1, "masks.txt")):
            path = os.path.join(folder, f"t{n}_{name}")
            with open(path, "w") as f:
                f.write("".join(pair[column] + "\n" for pair in made))
            lists.append(path)
        geometry = [read_geometry(image) for image, _ in made]
        voxels = [v for v, _ in geometry]
        areas = [v * a for v, a in geometry]
        options = TRAIN_OPTIONS.split()
        wall, peak = timed([os.path.join(BIN, "zevra_train_svm"), "-axial", "-list=true"] + TRAIN_OPTIONS.split()
                           + [os.path.join(folder, f"model{n}")] + lists)
        print(f"{f'{pairs} x {size} at {ps} mm':>24} {sum(voxels) / 1e6:8.2f} {sum(areas) / 1e6:8.2f} {wall:7.2f} "
              f"{peak:8.0f} {train_mem_mb(areas, options):8d} {train_runtime_min(areas, options):8d}")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true")
    args = p.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        measure_detection(folder, DETECT_SIZES[:2] if args.quick else DETECT_SIZES)
        measure_training(folder, TRAIN_SETS[:1] if args.quick else TRAIN_SETS)
    return 0


if __name__ == "__main__":
    sys.exit(main())
