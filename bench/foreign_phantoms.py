#!/usr/bin/python3
"""The bundled models on simple cylinder phantoms drawn here with numpy, not by
zevra_phantom: a check of how they do on images from another generator.

Each volume is a body outline with, per slice, a round vertebral body in front
of a canal that holds an elliptic cord; the canal drifts slowly across the
slices. MR volumes: CSF bright and cord grey (T2-like) or CSF dark (T1-like),
Gaussian noise. CT volumes: Hounsfield units with air, lungs, soft tissue, a
ring of bone around the canal, Gaussian noise of 15 HU. The cord mask is the
ellipse. SEEDS volumes of each kind (other noise) are detected with -ctype=dpdt
-world by the model meant for them (or by the given one) and scored by
zevra_eval (refined points against the mask). The table gives, per kind, the
volumes whose points all lie inside the cord, the share of all slices inside,
the mean distance over all slices, and the slices whose point has a positive
response.

Usage: bench/foreign_phantoms.py [BINDIR [MR_MODEL CT_MODEL]]
  BINDIR defaults to build/bin, the models to models/default and models/ct.
"""
import os
import re
import subprocess
import sys
import tempfile

import nibabel as nib
import numpy as np

MODELS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "models")


def draw(kind, ps, nz, slice_mm, seed):
    """Image, cord mask and voxel-to-world affine of one phantom.

    The arrays are drawn with the first axis running from anterior to posterior
    and the second from the patient's right to left; the affine says so (file
    axes P, L, S), so that a reader that orders the volume by its header sees
    the vertebral body in front of the canal.
    """
    rng = np.random.default_rng(seed)
    ct = kind == "ct"
    fov = 300.0 if ct else 120.0
    n = int(round(fov / ps))
    yy, xx = np.meshgrid((np.arange(n) + 0.5) * ps, (np.arange(n) + 0.5) * ps, indexing="ij")
    c = fov / 2
    img = np.zeros((n, n, nz), np.float32)
    mask = np.zeros((n, n, nz), np.uint8)
    for z in range(nz):
        cx = c + (5 if ct else 8) * np.sin(z * slice_mm / 60)
        cy = (c + 50 if ct else c + 2) + (0 if ct else 5 * np.cos(z * slice_mm / 80))
        r = np.hypot(xx - cx, yy - cy)
        cord = np.hypot((xx - cx) / (5 if ct else 4.5), (yy - cy) / (4 if ct else 3.5)) < 1
        if ct:
            s = np.where(np.hypot((xx - c) / 140, (yy - c) / 100) < 1, 40.0, -1000.0)
            lungs = (np.hypot((xx - c + 60) / 40, (yy - c + 10) / 50) < 1) | \
                    (np.hypot((xx - c - 60) / 40, (yy - c + 10) / 50) < 1)
            s = np.where(lungs, -850.0, s)
            s = np.where(np.hypot(xx - cx, yy - cy + 25) < 16, 350.0, s)
            s = np.where((r < 13) & (r >= 8), 800.0, s)
            s = np.where(r < 8, 10.0, s)
            s = np.where(cord, 35.0, s)
            s = s + 15 * rng.standard_normal(s.shape)
        else:
            t2 = kind != "t1"
            s = np.where(np.hypot((xx - c) / 55, (yy - c) / 50) < 1, 0.4, 0.0)
            s = np.where(np.hypot(xx - cx, yy - cy + 18) < 9, 0.55 if t2 else 0.7, s)
            s = np.where(r < 7, 0.9 if t2 else 0.15, s)
            s = np.where(cord, 0.45 if t2 else 0.5, s)
            s = s + (0.08 if ps > 1 else 0.05) * rng.standard_normal(s.shape)
        img[:, :, z] = s
        mask[:, :, z] = cord
    if ct:
        img = np.round(img).astype(np.int16)
    affine = np.array([[0.0, -ps, 0.0, 0.0],
                       [-ps, 0.0, 0.0, 0.0],
                       [0.0, 0.0, slice_mm, 0.0],
                       [0.0, 0.0, 0.0, 1.0]])
    return img, mask, affine


SEEDS = 6
CASES = [  # label, kind, pixel mm, slices, slice mm, model (0 = MR, 1 = CT)
    ("MR T2-like 0.6 mm", "t2", 0.6, 30, 4, 0),
    ("MR T1-like 0.8 mm", "t1", 0.8, 30, 3, 0),
    ("MR T2-like 1.5 mm", "t2", 1.5, 30, 3, 0),
    ("CT 0.8 mm", "ct", 0.8, 20, 3, 1),
    ("CT 1.2 mm", "ct", 1.2, 20, 5, 1),
]


def main():
    bindir = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
    models = sys.argv[2:4] if len(sys.argv) > 3 else [os.path.join(MODELS, "default"),
                                                      os.path.join(MODELS, "ct")]
    print("| volumes | model | all inside | inside % | mean mm | positive slices |")
    print("|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as d:
        image, reference = os.path.join(d, "v.nii.gz"), os.path.join(d, "v_mask.nii.gz")
        out = os.path.join(d, "o")
        for label, kind, ps, nz, slice_mm, which in CASES:
            found, inside, mean, positive = 0, 0.0, 0.0, 0
            for seed in range(1, SEEDS + 1):
                img, mask, affine = draw(kind, ps, nz, slice_mm, seed)
                nib.save(nib.Nifti1Image(img, affine), image)
                nib.save(nib.Nifti1Image(mask, affine), reference)
                subprocess.run([os.path.join(bindir, "zevra_detect"), "-ctype=dpdt", "-world",
                                models[which], image, out], check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                summary = subprocess.run([os.path.join(bindir, "zevra_eval"), out + "_ctr.csv",
                                          reference], check=True, capture_output=True,
                                         text=True).stdout
                figures = {k: float(v) for k, v in
                           re.findall(r"(inside|mean)\s+([0-9.]+)", summary)}
                found += figures["inside"] == 100.0
                inside += figures["inside"] / SEEDS
                mean += figures["mean"] / SEEDS
                rows = np.genfromtxt(out + "_ctr.csv", delimiter=",", names=True)
                positive += int(np.sum(rows["response"] > 0))
            name = os.path.basename(models[which])
            print(f"| {label} | {name} | {found} of {SEEDS} | {inside:.1f} | {mean:.2f} | "
                  f"{positive} of {SEEDS * nz} |", flush=True)


if __name__ == "__main__":
    main()
