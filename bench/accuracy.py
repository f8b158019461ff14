#!/usr/bin/python3
"""Accuracy of the bundled cord detectors on held-out phantoms and on the real CT.

1. Reproduction: every recipe models/NAME.train is trained again (its phantoms
   written, its volumes read) and the model compared byte for byte with
   models/NAME.yml.
2. MR: the default model (models/default) finds the centerline of held-out MR
   phantoms of every kind the generator makes (neck and trunk regions, five
   contrasts, pixel sizes from 0.5 to 3 mm), with every centerline method; the
   MR model (models/mr) with dpdt beside it.
3. CT: the CT model (models/ct) on held-out CT phantoms of the neck, thorax,
   lumbar spine and whole spine, with every method; the default model with dpdt.
4. Any scan: held-out phantoms in seven fixed looks that imitate T1w, T2w,
   T2*w, proton density, STIR, post-contrast T1 and CT (none of them a
   recipe's), at 0.6 to 1 mm and at 3 mm, over the neck, the thorax, the
   lumbar spine (stored sagittally) and the whole trunk with the arms in the
   field of view: the default, MR and CT models with dpdt.
5. Real CT cross-check: the CT recipe and the default recipe, each trained
   with only one half of the real CT (slices 0-14, then 15-29; their phantoms
   kept), find the centerline of the other half, as stored and resampled (1 mm
   and 0.8 mm in-plane with thinner slices, 2 mm with 5 mm slices), reordered
   as a sagittal and a coronal acquisition, cropped around the spine, padded
   with -3024 outside the field of view and with added noise. No slice they are
   tested on was trained on (the default model's refining model never sees the
   real CT).

Every result is compared in the axial frame: the label volume and the cord mask
are reordered into it by nibabel, then zevra_eval compares them slice by
slice. Printed per model, kind and method: compared slices, the share whose
point lies inside the cord mask, the mean, 95th percentile and largest distance
in mm to the centre of the mask, the mean confidence (share of slices with a
positive response) and the detection time per volume (scoring and centerline,
wall clock, on a machine that may be shared).

Usage: bench/accuracy.py [--bindir DIR] [--ctypes LIST] [--small] [--slices]
                         [--no-reproduce] [--keep DIR] [--heldout MODEL]
  --small         maxslice and dpdt only, half the held-out phantoms, the
                  default model alone on the any-scan table, no reproduction
                  but of the CT model.
  --no-reproduce  skip step 1.
  --slices        after the tables, list every slice whose point is outside.
  --heldout MODEL only step 4 (and the whole real CT) for model root MODEL.
"""
import argparse
import csv
import filecmp
import json
import os
import shlex
import subprocess
import sys
import tempfile
import time

import nibabel as nib
import numpy as np

CTYPES = ["maxslice", "mmdist", "wmmdist", "dp1", "dpdt", "astar"]
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from nibabel_ref import resample_axis  # noqa: E402  the tests' own resampling
CT_DIR = os.path.join(ROOT, "tests", "data", "ct_abdomen")

# Held-out MR phantoms: seeds no recipe uses, grouped by kind.
MR_TESTS = {
    "neck t2": [
        "-seed=901 -contrast=t2",
        "-seed=903 -contrast=t2 -size=320x320x40 -ps=0.5 -slice=4 -curvature=2",
        "-seed=905 -contrast=t2 -size=128x150x45 -pscol=1.25 -psrow=1.1 -slice=3.5 -noise=0.03",
        "-seed=907 -contrast=t2 -size=180x180x70 -ps=0.9 -slice=2 -curvature=1.5 -noise=0.08",
    ],
    "neck t1": [
        "-seed=902 -contrast=t1",
        "-seed=904 -contrast=t1 -size=200x200x64 -ps=0.8 -slice=2.5 -noise=0.08",
        "-seed=906 -contrast=t1 -size=240x240x36 -ps=0.7 -slice=5 -curvature=0.5",
        "-seed=908 -contrast=t1 -size=144x144x50 -ps=1.2 -slice=3 -curvature=2",
    ],
    "neck t2fs t2star ssfse": [
        "-seed=931 -contrast=t2fs -size=200x200x40 -ps=0.8 -slice=4",
        "-seed=932 -contrast=t2star -size=160x160x40 -slice=3",
        "-seed=933 -contrast=ssfse -size=140x140x40 -ps=1.15 -slice=4",
    ],
    "thoracic": [
        "-seed=921 -region=thoracic -contrast=t2 -size=320x256x30 -slice=5",
        "-seed=924 -region=thoracic -contrast=t2star -size=280x224x30 -ps=1.4 -slice=4",
        "-seed=927 -region=thoracic -contrast=t1 -size=480x384x24 -ps=0.8 -slice=6",
        "-seed=934 -region=thoracic -contrast=t2fs -size=320x256x30 -slice=4",
    ],
    "lumbar": [
        "-seed=922 -region=lumbar -contrast=t1 -size=320x256x30 -slice=4",
        "-seed=925 -region=lumbar -contrast=ssfse -size=320x256x24 -slice=5",
        "-seed=935 -region=lumbar -contrast=t2 -size=400x320x30 -ps=1 -slice=4",
    ],
    "whole spine": [
        "-seed=923 -region=spine -contrast=t2fs -size=200x160x80 -ps=2 -slice=6",
        "-seed=936 -region=spine -contrast=t2 -size=320x256x100 -slice=5",
    ],
    "3 mm": [
        "-seed=926 -region=spine -contrast=t2 -ps=3 -slice=3 -size=134x108x180",
        "-seed=930 -contrast=t2fs -size=96x96x40 -ps=3 -slice=3",
        "-seed=937 -region=thoracic -contrast=t1 -ps=3 -slice=3 -size=134x108x60",
    ],
}

CT_TESTS = {
    "CT neck": [
        "-seed=951 -contrast=ct -region=neck -size=300x300x30 -ps=0.6 -slice=3",
        "-seed=956 -contrast=ct -region=neck -size=128x128x40 -ps=1.5 -slice=3",
    ],
    "CT thoracic": [
        "-seed=952 -contrast=ct -region=thoracic -size=320x256x30 -ps=1.25 -slice=5",
        "-seed=955 -contrast=ct -region=thoracic -size=500x400x20 -ps=0.8 -slice=1",
    ],
    "CT lumbar": [
        "-seed=953 -contrast=ct -region=lumbar -size=134x108x30 -ps=3 -slice=3",
        "-seed=957 -contrast=ct -region=lumbar -size=512x512x30 -ps=0.7 -slice=2",
    ],
    "CT whole spine": [
        "-seed=954 -contrast=ct -region=spine -size=200x160x80 -ps=2 -slice=6 -ctpad=-2048",
    ],
}

# Held-out volumes of any look, for the default model: seven fixed contrasts
# that imitate kinds of scan no recipe draws (the randomised recipes draw
# their intensities at random; proton density, STIR and post-contrast T1 are
# not even the starting point of those draws), fine (0.6 to 1 mm) and at 3 mm,
# over the neck, the thorax, the lumbar spine (one stored sagittally) and the
# whole trunk with the arms beside it, filling the field of view.
LOOKS = [("T1w", "t1"), ("T2w", "t2"), ("T2*w", "t2star"), ("PD", "pd"), ("STIR", "stir"),
         ("T1w+C", "t1c"), ("CT", "ct")]
FIELDS = {
    "0.6-1 mm": ["-region=neck -size=260x260x24 -ps=0.6 -slice=3",
                 "-region=thoracic -size=440x352x20 -ps=0.9 -slice=4",
                 "-region=lumbar -size=400x320x20 -ps=1 -slice=4 -orient=ASL",
                 "-region=spine -size=560x400x20 -ps=1 -slice=6 -arms"],
    "3 mm": ["-region=neck -size=64x64x30 -ps=3 -slice=3",
             "-region=thoracic -size=140x100x24 -ps=3 -slice=3",
             "-region=lumbar -size=134x108x24 -ps=3 -slice=3 -orient=PIR",
             "-region=spine -size=180x120x30 -ps=3 -slice=3 -arms"],
}


def heldout_cases(bindir, directory, small=False):
    """Kind "LOOK RESOLUTION" to (name, image, mask) triples."""
    cases = {}
    for i, (look, contrast) in enumerate(LOOKS):
        for j, (resolution, fields) in enumerate(FIELDS.items()):
            chosen = fields[::2] if small else fields
            cases[f"{look} {resolution}"] = [
                (f"any{i}_{j}_{k}", *make_phantom(
                    bindir, directory,
                    [f"-seed={9200 + 100 * j + 10 * i + k}", f"-contrast={contrast}",
                     *shlex.split(f)], f"any{i}_{j}_{k}"))
                for k, f in enumerate(chosen)]
    return cases


def real_ct_case(directory):
    """The real CT as it is stored, for a model that was not trained on it."""
    return {"real CT, whole": [("realct", os.path.join(CT_DIR, "ct.nii.gz"),
                                os.path.join(CT_DIR, "cord_mask.nii.gz"))]}


def run(command, **kw):
    """Runs a program; a failure ends the benchmark with the program's last line."""
    if not os.access(command[0], os.X_OK):
        sys.exit(f"Error: {command[0]} is not there; build first (scripts/build.sh)")
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          **kw)
    if done.returncode != 0:
        last = (done.stdout.strip().splitlines() or ["no output"])[-1]
        sys.exit(f"Error: {os.path.basename(command[0])} failed "
                 f"(status {done.returncode}): {last}")
    return done


def read_recipe(path):
    """The training options of a recipe and its volumes in the recipe's order:
    ("phantom", zevra_phantom options) or ("volume", (image, mask)) entries."""
    options, entries = [], []
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            key, _, value = line.partition(":")
            if key == "options":
                options += shlex.split(value)
            elif key == "phantom":
                entries.append(("phantom", shlex.split(value)))
            elif key == "random":
                seeds, *extra = shlex.split(value)
                first, last = (int(x) for x in seeds.split("-"))
                entries += [("phantom", ["-randomise", f"-seed={n}", *extra])
                            for n in range(first, last + 1)]
            elif key == "volume":
                entries.append(("volume", tuple(os.path.join(ROOT, v)
                                                for v in shlex.split(value))))
            else:
                sys.exit(f"Error: {path}: unknown key '{key}'")
    return options, entries


def make_phantom(bindir, directory, options, name):
    image = os.path.join(directory, f"{name}.nii.gz")
    mask = os.path.join(directory, f"{name}_mask.nii.gz")
    if not os.path.exists(mask):
        run([os.path.join(bindir, "zevra_phantom"), *options, image, mask])
    return image, mask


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


def recipe_pairs(bindir, directory, recipe, name, replace=None):
    """The training options and (image, mask) pairs of a recipe, in its order
    (so training gives the bundled bytes); `replace` maps a volume of the
    recipe to the one to train on instead."""
    options, entries = read_recipe(recipe)
    pairs, n = [], 0
    for kind, value in entries:
        if kind == "volume":
            pairs.append((replace or {}).get(value, value))
        else:
            pairs.append(make_phantom(bindir, directory, value, f"{name}_train{n}"))
            n += 1
    return options, pairs


def axial(path, out):
    """The volume reordered into the axial frame (columns right to left, rows
    anterior to posterior, slices inferior to superior)."""
    img = nib.load(path)
    have = nib.orientations.io_orientation(img.affine)
    turn = nib.orientations.ornt_transform(have, nib.orientations.axcodes2ornt("LPS"))
    nib.save(img.as_reoriented(turn), out)
    return out


def detect(bindir, model, image, mask, ctype, outroot):
    """Per-slice (distance in mm, inside, slice) of one detection, its
    confidence and its wall time."""
    t0 = time.perf_counter()
    run([os.path.join(bindir, "zevra_detect"), f"-ctype={ctype}", "-world", "-ext=.nii.gz",
         model, image, outroot])
    elapsed = time.perf_counter() - t0
    with open(outroot + "_ctr.json") as f:
        confidence = json.load(f)["confidence"]
    table = outroot + "_eval.csv"
    # Below the conus a phantom may hold no cord at all: nothing to compare.
    if not np.asanyarray(nib.load(mask).dataobj).any():
        return [], confidence, elapsed
    run([os.path.join(bindir, "zevra_eval"), f"-csv={table}",
         axial(outroot + "_ctr.nii.gz", outroot + "_ctr_axial.nii.gz"),
         axial(mask, outroot + "_mask_axial.nii.gz")])
    with open(table) as f:
        rows = [r for r in csv.DictReader(f) if r["status"] == "compared"]
    return [(float(r["distance_mm"]), r["inside"] == "1", int(r["slice"])) for r in rows], \
        confidence, elapsed


HEADER = ("| model | kind | ctype | slices | inside % | mean mm | p95 mm | max mm | confidence "
          "| detect s |\n|---|---|---|---|---|---|---|---|---|---|")


def table_row(model, kind, ctype, results, confidences, times):
    if not results:
        return (f"| {model} | {kind} | {ctype} | 0 | - | - | - | - | {np.mean(confidences):.2f} "
                f"| {np.mean(times):.2f} |")
    d = np.array([r[0] for r in results])
    inside = np.mean([r[1] for r in results]) * 100
    return (f"| {model} | {kind} | {ctype} | {len(d)} | {inside:.1f} | {d.mean():.2f} "
            f"| {np.percentile(d, 95):.2f} | {d.max():.2f} | {np.mean(confidences):.2f} "
            f"| {np.mean(times):.2f} |")


def evaluate(bindir, directory, model, label, cases, ctypes, outside):
    """One table row per kind and method; `cases` maps a kind to (name,
    image, mask) triples."""
    for kind, volumes in cases.items():
        for ctype in ctypes:
            results, confidences, times = [], [], []
            for name, image, mask in volumes:
                r, c, t = detect(bindir, model, image, mask, ctype,
                                 os.path.join(directory, f"{label}_{name}_{ctype}"))
                results += r
                confidences.append(c)
                times.append(t)
                outside += [(label, ctype, name, s, d) for d, ins, s in r if not ins]
            print(table_row(label, kind, ctype, results, confidences, times), flush=True)


# ---- Variants of the real CT: halves, resampled, reordered, cropped ----

def save_pair(directory, name, data, mask, affine):
    image = os.path.join(directory, f"{name}.nii.gz")
    mpath = os.path.join(directory, f"{name}_mask.nii.gz")
    nib.save(nib.Nifti1Image(np.round(data).astype(np.int16), affine), image)
    nib.save(nib.Nifti1Image(mask.astype(np.uint8), affine), mpath)
    return name, image, mpath


def ct_halves(directory):
    ct = nib.load(os.path.join(CT_DIR, "ct.nii.gz"))
    mk = nib.load(os.path.join(CT_DIR, "cord_mask.nii.gz"))
    data = np.asanyarray(ct.dataobj).astype(np.float32)
    mask = np.asanyarray(mk.dataobj) > 0
    half = data.shape[2] // 2
    parts = {}
    for name, cut in (("first", slice(0, half)), ("second", slice(half, None))):
        affine = ct.affine.copy()
        affine[:3, 3] += affine[:3, 2] * cut.indices(data.shape[2])[0]
        parts[name] = (data[:, :, cut], mask[:, :, cut], affine)
    return parts


def ct_variants(directory, name, part):
    """The test volumes made from one half of the real CT."""
    data, mask, affine = part
    out = [save_pair(directory, f"{name}_stored", data, mask, affine)]
    for label, zoom in (("1mm", (3, 3, 1)), ("0.8mm_1.5mm", (3.75, 3.75, 2)),
                        ("2mm_5mm", (1.5, 1.5, 0.6))):
        d, m = data, mask.astype(np.float32)
        for axis in range(3):
            d = resample_axis(d, axis, zoom[axis])
            m = resample_axis(m, axis, zoom[axis])
        a = affine.copy()
        a[:3, :3] = affine[:3, :3] / np.array(zoom)
        a[:3, 3] = affine[:3, 3] + affine[:3, :3] @ (0.5 / np.array(zoom) - 0.5)
        out.append(save_pair(directory, f"{name}_{label}", d, m >= 0.5, a))
    img = nib.Nifti1Image(np.round(data).astype(np.int16), affine)
    msk = nib.Nifti1Image(mask.astype(np.uint8), affine)
    have = nib.orientations.io_orientation(affine)
    for label, codes in (("sagittal", "PIR"), ("coronal", "LIP")):
        turn = nib.orientations.ornt_transform(have, nib.orientations.axcodes2ornt(codes))
        r, rm = img.as_reoriented(turn), msk.as_reoriented(turn)
        out.append(save_pair(directory, f"{name}_{label}", np.asanyarray(r.dataobj),
                             np.asanyarray(rm.dataobj), r.affine))
    ci, cj = np.argwhere(mask.any(axis=2)).mean(axis=0).astype(int)
    i0, j0 = max(ci - 25, 0), max(cj - 20, 0)
    a = affine.copy()
    a[:3, 3] = affine[:3, :3] @ [i0, j0, 0] + affine[:3, 3]
    out.append(save_pair(directory, f"{name}_cropped", data[i0:i0 + 50, j0:j0 + 40],
                         mask[i0:i0 + 50, j0:j0 + 40], a))
    padded = np.full((data.shape[0] + 40, data.shape[1] + 40, data.shape[2]), -3024, np.float32)
    padded[20:-20, 20:-20] = data
    pmask = np.zeros(padded.shape, bool)
    pmask[20:-20, 20:-20] = mask
    a = affine.copy()
    a[:3, 3] = affine[:3, :3] @ [-20, -20, 0] + affine[:3, 3]
    out.append(save_pair(directory, f"{name}_padded", padded, pmask, a))
    noise = np.random.default_rng(5).normal(0, 20, data.shape)
    out.append(save_pair(directory, f"{name}_noisier", data + noise, mask, affine))
    return out


def phantom_cases(bindir, directory, tests, tag):
    return {kind: [(f"{tag}{k}_{i}", *make_phantom(bindir, directory, shlex.split(o),
                                                     f"{tag}{k}_{i}"))
                   for i, o in enumerate(opts)]
            for k, (kind, opts) in enumerate(tests.items())}


def halves_table(bindir, directory, models, recipe, label, ctypes, outside):
    """The recipe trained with one half of the real CT in place of the whole
    (as often as it lists the whole) finds the centerline of variants of the
    other half."""
    halves = ct_halves(directory)
    whole = (os.path.join(CT_DIR, "ct.nii.gz"), os.path.join(CT_DIR, "cord_mask.nii.gz"))
    for trained, tested in (("first", "second"), ("second", "first")):
        data, mask, affine = halves[trained]
        half = save_pair(directory, f"half_{trained}", data, mask, affine)[1:]
        options, pairs = recipe_pairs(bindir, directory, os.path.join(models, f"{recipe}.train"),
                                      recipe, {whole: half})
        root, _ = train(bindir, directory, f"{recipe}_{trained}", options, pairs)
        # The refining model the recipe names is read from beside the model:
        # the bundled one, trained without the real CT.
        for name in (o.split("=", 1)[1] for o in options if o.startswith("-refine=")):
            target = os.path.join(directory, name + ".yml")
            if not os.path.exists(target):
                os.symlink(os.path.join(models, name + ".yml"), target)
        variants = ct_variants(directory, f"real_{tested}", halves[tested])
        evaluate(bindir, directory, root, f"{label}, {trained} half",
                 {f"{tested} half, " + v[0].split("_", 2)[2]: [v] for v in variants}, ctypes,
                 outside)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bindir", default=os.path.join(ROOT, "build", "bin"))
    parser.add_argument("--ctypes", default=",".join(CTYPES))
    parser.add_argument("--small", action="store_true")
    parser.add_argument("--no-reproduce", action="store_true")
    parser.add_argument("--slices", action="store_true")
    parser.add_argument("--keep", help="keep the volumes in this directory")
    parser.add_argument("--heldout", metavar="MODEL",
                        help="only the table of held-out volumes of any look and the real CT, "
                        "for model root MODEL")
    args = parser.parse_args()
    outside = []
    if args.heldout:
        with tempfile.TemporaryDirectory() as tmp:
            directory = args.keep or tmp
            os.makedirs(directory, exist_ok=True)
            cases = heldout_cases(args.bindir, directory, args.small)
            cases.update(real_ct_case(directory))
            print(HEADER)
            evaluate(args.bindir, directory, args.heldout, os.path.basename(args.heldout),
                     cases, ["dpdt"], outside)
            print_outside(args.slices, outside)
        return
    ctypes = ["maxslice", "dpdt"] if args.small else args.ctypes.split(",")
    mr_tests, ct_tests = MR_TESTS, CT_TESTS
    if args.small:
        mr_tests = {k: v[: (len(v) + 1) // 2] for k, v in MR_TESTS.items()}
        ct_tests = {k: v[:1] for k, v in CT_TESTS.items()}
    models = os.path.join(ROOT, "models")

    with tempfile.TemporaryDirectory() as tmp:
        directory = args.keep or tmp
        os.makedirs(directory, exist_ok=True)
        if not args.no_reproduce:
            recipes = sorted(n[: -len(".train")] for n in os.listdir(models)
                             if n.endswith(".train"))
            for name in recipes:
                if args.small and name != "ct":
                    continue
                options, pairs = recipe_pairs(args.bindir, directory,
                                              os.path.join(models, f"{name}.train"), name)
                root, seconds = train(args.bindir, directory, name, options, pairs)
                same = filecmp.cmp(root + ".yml", os.path.join(models, f"{name}.yml"), False)
                print(f"models/{name}.train: {len(pairs)} volumes, trained in {seconds:.0f} s, "
                      f"the same bytes as models/{name}.yml: {'yes' if same else 'NO'}",
                      flush=True)

        default, mr, ct = (os.path.join(models, n) for n in ("default", "mr", "ct"))
        cases = phantom_cases(args.bindir, directory, mr_tests, "mr")
        print("\nMR phantoms: the default model with every method, the MR model with dpdt")
        print(HEADER)
        evaluate(args.bindir, directory, default, "default", cases, ctypes, outside)
        evaluate(args.bindir, directory, mr, "mr", cases, ["dpdt"], outside)
        cases = phantom_cases(args.bindir, directory, ct_tests, "ct")
        print("\nCT phantoms: the CT model with every method, the default model with dpdt")
        print(HEADER)
        evaluate(args.bindir, directory, ct, "ct", cases, ctypes, outside)
        evaluate(args.bindir, directory, default, "default", cases, ["dpdt"], outside)

        cases = heldout_cases(args.bindir, directory, args.small)
        print("\nAny scan: held-out looks no recipe draws, fine and at 3 mm, with dpdt")
        print(HEADER)
        for root, label in ((default, "default"), (mr, "mr"), (ct, "ct")):
            if args.small and label != "default":
                continue
            evaluate(args.bindir, directory, root, label, cases, ["dpdt"], outside)

        print("\nreal CT, cross-check: each recipe trained with one half of the real CT "
              "finds the centerline of the other half")
        print(HEADER)
        halves_table(args.bindir, directory, models, "ct", "ct",
                     ["dpdt"] if args.small else ["maxslice", "dpdt"], outside)
        halves_table(args.bindir, directory, models, "default", "default", ["dpdt"], outside)
        print_outside(args.slices, outside)


def print_outside(wanted, outside):
    if wanted:
        print("\nslices outside the cord mask:")
        for label, ctype, name, s, d in outside:
            print(f"  {label} {ctype} {name} slice {s}: {d:.2f} mm")


if __name__ == "__main__":
    main()
