#!/usr/bin/python3
"""Wall time and peak memory of zevra_detect end to end.

Volumes, written into a temporary directory:
  neck    a 320 x 320 x 60 phantom at 0.5 mm (zevra_phantom, .nii.gz), 3 mm slices;
  mr      a 512 x 512 x 300 volume at 1 mm (.nii): a 512 x 512 x 150 MR
          phantom followed by its mirror image along the slices;
  ct      the same size from a thoracic CT phantom (-contrast=ct).
Each is detected with -ctype=dpdt: the neck and the MR volume with the bundled
MR model (models/default: 1.5 mm pixels, window 32, block 8, stride 4, cell 4)
and with a model of the training tool's default descriptor (window 32, block 8,
stride 8, cell 4, 1 mm pixels) trained here on one phantom, the CT volume with
the bundled CT model (models/ct: 2 mm pixels, window 24, block 6, stride 3,
cell 3); by the dense scoring engine (quickest of REPEAT runs) and once by
OpenCV's detector (ZEVRA_SCORING=opencv, the reference), with the default
OpenMP thread count.
Reports the wall time of the whole program, the processor time of all its
threads, its own scoring and centerline stage times (wall), and the peak
resident memory of the run.

Usage: bench/detect_timing.py [--small] [BINDIR]   (default build/bin)
  --small: the phantom only.
"""
import os
import re
import subprocess
import sys
import tempfile
import time

REPEAT = 3
MODELS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "models")
MODEL = os.path.join(MODELS, "default")
CT_MODEL = os.path.join(MODELS, "ct")


def make_volumes(bindir, d, small):
    phantom = os.path.join(bindir, "zevra_phantom")
    neck = os.path.join(d, "neck.nii.gz")
    subprocess.run([phantom, "-size=320x320x60", "-ps=0.5", neck, os.path.join(d, "m1.nii.gz")],
                   check=True, stdout=subprocess.DEVNULL)
    if small:
        return neck, None, None
    large = []
    for name, kind in (("mr", []), ("ct", ["-contrast=ct", "-region=thoracic"])):
        half = os.path.join(d, "half.nii")
        subprocess.run([phantom, "-size=512x512x150", "-ps=1", "-seed=7"] + kind +
                       [half, os.path.join(d, "m2.nii.gz")], check=True, stdout=subprocess.DEVNULL)
        whole = os.path.join(d, name + ".nii")
        # In a process of its own, so that this one stays small: a child
        # started from it counts its memory in the child's peak.
        subprocess.run([sys.executable, os.path.abspath(__file__), "--stack", half, whole],
                       check=True)
        os.remove(half)
        large.append(whole)
    return neck, large[0], large[1]


def stack(half, ct):
    """Writes `half` followed by its mirror image along the slices to `ct`."""
    import nibabel as nib
    import numpy as np
    img = nib.load(half)
    data = np.asanyarray(img.dataobj)
    nib.save(nib.Nifti1Image(np.concatenate([data, data[:, :, ::-1]], axis=2), img.affine,
                             img.header), ct)


def train_default_model(bindir, d):
    """A model of the training tool's default settings, from one phantom."""
    image, mask = os.path.join(d, "train.nii.gz"), os.path.join(d, "train_mask.nii.gz")
    subprocess.run([os.path.join(bindir, "zevra_phantom"), "-seed=101", image, mask], check=True,
                   stdout=subprocess.DEVNULL)
    root = os.path.join(d, "default_descriptor")
    subprocess.run([os.path.join(bindir, "zevra_train_svm"), "-incr=10", root, image, mask],
                   check=True, stdout=subprocess.DEVNULL)
    return root


def stage_times(output):
    """Real seconds of the scoring and centerline reports, in this order."""
    return [float(v) for v in re.findall(r"detection real\s+time in sec : ([0-9.]+)", output)]


def run(bindir, model, image, out, mode):
    """Wall seconds, processor seconds, stage times and peak resident memory (MB)."""
    env = dict(os.environ)
    env.pop("ZEVRA_SCORING", None)
    if mode:
        env["ZEVRA_SCORING"] = mode
    command = [os.path.join(bindir, "zevra_detect"), "-ctype=dpdt", model, image, out]
    t0 = time.perf_counter()
    child = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, text=True)
    output = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - t0
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"zevra_detect failed on {image}")
    return wall, usage.ru_utime + usage.ru_stime, stage_times(output), usage.ru_maxrss / 1024


def main():
    args = sys.argv[1:]
    if args[:1] == ["--stack"]:
        stack(args[1], args[2])
        return
    small = "--small" in args
    args = [a for a in args if a != "--small"]
    bindir = args[0] if args else "build/bin"
    with tempfile.TemporaryDirectory() as d:
        neck, mr, ct = make_volumes(bindir, d, small)
        cases = [("320 x 320 x 60 at 0.5 mm", "bundled", MODEL, neck)]
        if not small:
            cases += [("MR 512 x 512 x 300, 1 mm", "bundled", MODEL, mr),
                      ("MR 512 x 512 x 300, 1 mm", "default", train_default_model(bindir, d), mr),
                      ("CT 512 x 512 x 300, 1 mm", "ct", CT_MODEL, ct)]
        print(f"{'volume':<26} {'model':<8} {'scoring':<8} {'wall s':>7} {'cpu s':>6} "
              f"{'scoring s':>10} {'centerline s':>13} {'peak MB':>8}")
        for name, kind, model, image in cases:
            for mode, repeat in (("", REPEAT), ("opencv", 1)):
                runs = [run(bindir, model, image, os.path.join(d, "out"), mode)
                        for _ in range(repeat)]
                wall, cpu, stages, peak = min(runs)
                label = "opencv" if mode else "engine"
                print(f"{name:<26} {kind:<8} {label:<8} {wall:7.2f} {cpu:6.2f} {stages[0]:10.2f} "
                      f"{stages[1]:13.2f} {peak:8.0f}", flush=True)


if __name__ == "__main__":
    main()
