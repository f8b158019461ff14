#!/usr/bin/python3
"""Wall time of zevra_train_svm on a synthetic training set.

Writes PAIRS image/mask pairs of ROWS x COLS x SLICES voxels (0.8 x 0.8 x 3 mm)
into a temporary directory: a bright elliptic cord in a dark ring on a noisy
background, drifting from slice to slice, plus a look-alike outside the mask
that the hard-negative rounds pick up. Then times the training tool in list
mode with a few option sets, quickest of REPEAT runs each.

Usage: bench/train_timing.py [BINDIR]   (default build/bin)
"""
import os
import subprocess
import sys
import tempfile
import time

import nibabel as nib
import numpy as np

PAIRS, ROWS, COLS, SLICES, REPEAT = 4, 192, 192, 32, 3
OPTION_SETS = [
    [],
    ["-incr=10"],
    ["-incr=10", "-lboost=2"],
    ["-addRot=8:30:64"],
]


def ellipse(shape, centre, radii):
    rows, cols = np.ogrid[: shape[0], : shape[1]]
    return ((cols - centre[0]) / radii[0]) ** 2 + ((rows - centre[1]) / radii[1]) ** 2 <= 1


def write_pair(directory, index, rng):
    image = np.zeros((ROWS, COLS, SLICES), np.int16)  # indexed (row, column, slice) here
    mask = np.zeros((ROWS, COLS, SLICES), np.uint8)
    start = rng.integers(60, ROWS - 60, size=2)
    for z in range(SLICES):
        s = rng.uniform(200, 400, (ROWS, COLS))
        cord = (start[0] + z // 2, start[1] + z // 3)
        for at in (cord, (30, ROWS - 30)):
            s[ellipse(s.shape, at, (10, 8))] = 100
            s[ellipse(s.shape, at, (5, 4))] = 900
        image[:, :, z] = s
        mask[:, :, z] = ellipse(s.shape, cord, (5, 4))
    affine = np.diag([0.8, 0.8, 3.0, 1.0])
    names = []
    for volume, kind in ((image, "img"), (mask, "mask")):
        # NIfTI stores columns fastest: axis 0 of the array is x (column).
        path = os.path.join(directory, f"{kind}{index}.nii.gz")
        nib.save(nib.Nifti1Image(np.ascontiguousarray(volume.transpose(1, 0, 2)), affine), path)
        names.append(path)
    return names


def main():
    bindir = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
    tool = os.path.join(bindir, "zevra_train_svm")
    rng = np.random.default_rng(5)
    with tempfile.TemporaryDirectory() as d:
        pairs = [write_pair(d, i, rng) for i in range(PAIRS)]
        for k, kind in enumerate(("images", "masks")):
            with open(os.path.join(d, f"{kind}.txt"), "w") as f:
                f.write("\n".join(p[k] for p in pairs) + "\n")
        print(f"{PAIRS} pairs of {ROWS} x {COLS} x {SLICES} voxels, list mode")
        for options in OPTION_SETS:
            command = [tool, *options, "-list=true", os.path.join(d, "model"),
                       os.path.join(d, "images.txt"), os.path.join(d, "masks.txt")]
            best = None
            for _ in range(REPEAT):
                t0 = time.perf_counter()
                subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
                elapsed = time.perf_counter() - t0
                best = elapsed if best is None else min(best, elapsed)
            print(f"{' '.join(options) or '(defaults)':<24} {best:6.2f} s")


if __name__ == "__main__":
    main()
