#!/usr/bin/env python3
"""Second, independent NIfTI reader and writer for the volume I/O tests.

  nibabel_ref.py write DIR   writes volumes with nibabel, each with a sidecar
                             NAME.json (geometry) and NAME.raw (voxels in file
                             order) describing what a reader must find.
  nibabel_ref.py check DIR   reads every volume listed by a NAME.json sidecar
                             in DIR with nibabel and compares it with the
                             sidecar; prints the mismatches and exits 1 if any.
  nibabel_ref.py reorient IN OUT CODES
                             writes IN with its axes permuted and flipped so
                             that they point along CODES (nibabel's letters,
                             e.g. PIR), the affine following: same voxels at
                             the same world positions.
  nibabel_ref.py world FILE POINTS
                             prints "x y z" (mm) for every "i j k" line of the
                             text file POINTS: FILE's affine @ [i, j, k, 1].
  nibabel_ref.py nonzero FILE
                             prints "i j k x y z" for every non-zero voxel of
                             FILE (time point 0), k slowest.
  nibabel_ref.py slices IN OUT FIRST END
                             writes slices FIRST to END - 1 of IN (third file
                             axis), the affine following.
  nibabel_ref.py resample IN OUT FI FJ FK
                             writes IN resampled by linear interpolation to
                             round(n * F) samples along each file axis over
                             the same extent; a volume of 0 and 1 (a mask)
                             stays one: 1 where the interpolation is >= 0.5.
  nibabel_ref.py csvdist CSV MASK
                             for a -world CSV of zevra_detect (refined points
                             when it has them) and a cord MASK whose axes lie
                             along the scanner's: per point, the in-plane
                             distance (mm) to the centre of the mask voxels at
                             its height; prints zevra_eval's figures
                             "inside ...%  mean ... mm  median ... p95 ... max".
  nibabel_ref.py invert IN OUT
                             writes IN with its intensities turned over:
                             max + min - value, so dark becomes bright.
  nibabel_ref.py cylinder KIND PS NZ SLICE SEED OUT MASK
                             writes a simple cylinder phantom drawn with numpy
                             (bench/foreign_phantoms.py: KIND t2, t1 or ct,
                             PS mm pixels, NZ slices SLICE mm apart, noise
                             SEED) and its cord mask.
"""
import json
import os
import sys

import nibabel as nib
import numpy as np

DTYPES = ["uint8", "int8", "uint16", "int16", "int32", "float32", "float64"]


def rotation(seed):
    """A random proper rotation, from a random unit quaternion."""
    rng = np.random.RandomState(seed)
    q = rng.randn(4)
    q /= np.linalg.norm(q)
    a, b, c, d = q
    rot = np.array([
        [a*a + b*b - c*c - d*d, 2*(b*c - a*d), 2*(b*d + a*c)],
        [2*(b*c + a*d), a*a + c*c - b*b - d*d, 2*(c*d - a*b)],
        [2*(b*d - a*c), 2*(c*d + a*b), a*a + d*d - b*b - c*c]])
    return rot, rng.uniform(-50, 50, 3)


def write(outdir):
    rng = np.random.RandomState(1)
    shapes = {"2d": (7, 5), "3d": (7, 5, 4), "4d": (6, 5, 3, 2)}
    exts = [".nii", ".nii.gz", ".hdr"]
    n = 0
    for dt in DTYPES:
        for sname, shape in shapes.items():
            ext = exts[n % len(exts)]
            n += 1
            info = np.iinfo(dt) if dt[0] in "ui" else None
            if info is not None:
                data = rng.randint(info.min, int(info.max) + 1, size=shape, dtype=np.int64).astype(dt)
            else:
                data = (rng.randn(*shape) * 100).astype(dt)
            zooms = [0.5 + 0.25 * k + 0.1 * n for k in range(len(shape))]
            rot, shift = rotation(n)
            qaff = np.eye(4)
            qaff[:3, :3] = rot @ np.diag(zooms[:3] + [1.0] * (3 - len(zooms[:3])))
            qaff[:3, 3] = shift
            saff = qaff.copy()
            saff[:3, 3] += [1.5, -2.5, 3.5]
            cls = nib.Nifti1Image if ext.startswith(".nii") else nib.Nifti1Pair
            img = cls(data, None)
            img.header.set_zooms(zooms)
            img.set_qform(qaff, code=1)
            img.set_sform(saff, code=2 + n % 3)
            img.header["cal_min"] = -3.0
            img.header["cal_max"] = 7.5 + n
            name = "nib_%s_%s%s" % (dt, sname, ext)
            nib.save(img, os.path.join(outdir, name))
            # Describe what nibabel actually stored (float32 header fields).
            describe(nib.load(os.path.join(outdir, name)), os.path.join(outdir, name), name)


def describe(img, path, name):
    hdr = img.header
    shape = list(img.shape) + [1] * (4 - len(img.shape))
    zooms = list(hdr.get_zooms()) + [0.0] * (4 - len(hdr.get_zooms()))
    sidecar = {
        "file": name,
        "ndim": len(img.shape),
        "shape": [int(s) for s in shape],
        "dtype": str(img.get_data_dtype().newbyteorder("=")),
        "zooms": [float(z) for z in zooms],
        "qform_code": int(hdr["qform_code"]),
        "sform_code": int(hdr["sform_code"]),
        "qform": [float(v) for v in img.get_qform().flatten()],
        "sform": [float(v) for v in img.get_sform().flatten()],
        "cal_min": float(hdr["cal_min"]),
        "cal_max": float(hdr["cal_max"]),
    }
    base = os.path.splitext(path[:-3] if path.endswith(".gz") else path)[0]
    with open(base + ".json", "w") as f:
        json.dump(sidecar, f)
    np.asarray(img.dataobj).ravel(order="F").tofile(base + ".raw")


def check(indir):
    bad = []
    count = 0
    for entry in sorted(os.listdir(indir)):
        if not entry.endswith(".json"):
            continue
        with open(os.path.join(indir, entry)) as f:
            want = json.load(f)
        count += 1
        name = want["file"]
        img = nib.load(os.path.join(indir, name))
        hdr = img.header
        got_shape = list(img.shape) + [1] * (4 - len(img.shape))

        def expect(cond, what):
            if not cond:
                bad.append("%s: %s" % (name, what))

        expect(len(img.shape) == want["ndim"], "ndim %d" % len(img.shape))
        expect(got_shape == want["shape"], "shape %s" % (img.shape,))
        expect(str(img.get_data_dtype().newbyteorder("=")) == want["dtype"],
               "dtype %s" % img.get_data_dtype())
        zooms = list(hdr.get_zooms()) + [0.0] * (4 - len(hdr.get_zooms()))
        expect(np.allclose(zooms[:want["ndim"]], want["zooms"][:want["ndim"]], rtol=1e-6),
               "zooms %s" % (zooms,))
        if "magic" in want:
            magic = hdr["magic"].item().decode() if "magic" in hdr.keys() else ""
            expect(magic == want["magic"], "magic %r" % magic)
        if want.get("magic", "n+1") != "":
            expect(int(hdr["qform_code"]) == want["qform_code"], "qform_code %d" % hdr["qform_code"])
            expect(int(hdr["sform_code"]) == want["sform_code"], "sform_code %d" % hdr["sform_code"])
            expect(np.allclose(img.get_qform(), np.reshape(want["qform"], (4, 4)), atol=1e-4),
                   "qform %s" % img.get_qform().tolist())
            expect(np.allclose(img.get_sform(), np.reshape(want["sform"], (4, 4)), atol=1e-4),
                   "sform %s" % img.get_sform().tolist())
            aff = want["sform"] if want["sform_code"] > 0 else want["qform"]
            expect(np.allclose(img.affine, np.reshape(aff, (4, 4)), atol=1e-4),
                   "affine %s" % img.affine.tolist())
            expect(float(hdr["cal_min"]) == want["cal_min"], "cal_min %g" % hdr["cal_min"])
            expect(float(hdr["cal_max"]) == want["cal_max"], "cal_max %g" % hdr["cal_max"])
        base = os.path.join(indir, entry[:-5])
        raw = np.fromfile(base + ".raw", dtype=want["dtype"])
        data = np.asarray(img.dataobj).ravel(order="F")
        expect(data.shape == raw.shape and np.array_equal(data, raw), "voxel values differ")
    if count == 0:
        bad.append("no sidecar found in %s" % indir)
    for line in bad:
        print(line)
    return 1 if bad else 0


def reorient(inpath, outpath, codes):
    img = nib.load(inpath)
    have = nib.orientations.io_orientation(img.affine)
    want = nib.orientations.axcodes2ornt(tuple(codes))
    nib.save(img.as_reoriented(nib.orientations.ornt_transform(have, want)), outpath)


def world(path, points):
    affine = nib.load(path).affine
    ijk = np.loadtxt(points, ndmin=2)
    xyz = nib.affines.apply_affine(affine, ijk)
    for x, y, z in xyz:
        print("%.6f %.6f %.6f" % (x, y, z))


def nonzero(path):
    img = nib.load(path)
    data = np.asarray(img.dataobj)
    while data.ndim > 3:
        data = data[..., 0]
    data = data.reshape(data.shape + (1,) * (3 - data.ndim))
    ijk = np.argwhere(data != 0)
    ijk = ijk[np.lexsort((ijk[:, 0], ijk[:, 1], ijk[:, 2]))]
    for (i, j, k), (x, y, z) in zip(ijk, nib.affines.apply_affine(img.affine, ijk)):
        print("%d %d %d %.6f %.6f %.6f" % (i, j, k, x, y, z))


def slices(inpath, outpath, first, end):
    img = nib.load(inpath)
    first, end = int(first), int(end)
    affine = img.affine.copy()
    affine[:3, 3] += affine[:3, 2] * first
    data = np.asanyarray(img.dataobj)[:, :, first:end]
    nib.save(nib.Nifti1Image(np.ascontiguousarray(data), affine, img.header), outpath)


def resample_axis(data, axis, factor):
    """Linear resampling along one axis to round(n * factor) samples, sample
    centres keeping the volume's extent (grid-mode zoom)."""
    n = data.shape[axis]
    m = max(1, int(round(n * factor)))
    x = np.clip((np.arange(m) + 0.5) * n / m - 0.5, 0, n - 1)
    lo = np.floor(x).astype(int)
    hi = np.minimum(lo + 1, n - 1)
    w = (x - lo).reshape([-1 if a == axis else 1 for a in range(data.ndim)])
    return np.take(data, lo, axis) * (1 - w) + np.take(data, hi, axis) * w


def resample(inpath, outpath, fi, fj, fk):
    img = nib.load(inpath)
    raw = np.asanyarray(img.dataobj)
    binary = np.isin(raw, (0, 1)).all()
    data = raw.astype(np.float64)
    zoom = np.array([float(fi), float(fj), float(fk)])
    for axis in range(3):
        data = resample_axis(data, axis, zoom[axis])
    data = (data >= 0.5) if binary else np.round(data)
    affine = img.affine.copy()
    affine[:3, :3] = img.affine[:3, :3] / zoom
    affine[:3, 3] = img.affine[:3, 3] + img.affine[:3, :3] @ (0.5 / zoom - 0.5)
    nib.save(nib.Nifti1Image(data.astype(raw.dtype), affine), outpath)


def csvdist(csvpath, maskpath):
    rows = np.genfromtxt(csvpath, delimiter=",", names=True, ndmin=1)
    prefix = "x_refined_mm" in rows.dtype.names and "_refined_mm" or "_mm"
    points = np.stack([rows["x" + prefix], rows["y" + prefix], rows["z" + prefix]], axis=1)
    img = nib.load(maskpath)
    data = np.asarray(img.dataobj) != 0
    xyz = nib.affines.apply_affine(img.affine, np.argwhere(data))
    toijk = np.linalg.inv(img.affine)
    distances, inside = [], 0
    for p in points:
        level = np.abs(xyz[:, 2] - p[2]) < 0.01
        if not level.any():
            continue
        distances.append(np.hypot(*(p[:2] - xyz[level, :2].mean(axis=0))))
        i, j, k = np.rint(nib.affines.apply_affine(toijk, p)).astype(int)
        inside += bool(data[i, j, k])
    d = np.array(distances)
    print("inside %.1f%%  mean %.2f mm  median %.2f mm  p95 %.2f mm  max %.2f mm"
          % (100.0 * inside / len(d), d.mean(), np.percentile(d, 50), np.percentile(d, 95),
             d.max()))


def invert(inpath, outpath):
    img = nib.load(inpath)
    data = np.asanyarray(img.dataobj)
    nib.save(nib.Nifti1Image((data.max() + data.min() - data).astype(data.dtype), img.affine,
                             img.header), outpath)


def cylinder(kind, ps, nz, slice_mm, seed, outpath, maskpath):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
    import foreign_phantoms
    img, mask, affine = foreign_phantoms.draw(kind, float(ps), int(nz), float(slice_mm),
                                              int(seed))
    if kind == "ct":
        # The canal lies 50 mm behind the middle of the body outline: in world
        # coordinates (+y anterior) the cord must be well behind the body.
        body = np.argwhere(img[:, :, 0] > -500).mean(axis=0)
        cord = np.argwhere(mask[:, :, 0]).mean(axis=0)
        ahead = nib.affines.apply_affine(affine, [*body, 0]) - \
            nib.affines.apply_affine(affine, [*cord, 0])
        if not ahead[1] > 30:
            sys.exit("cylinder: the cord is not behind the body in world coordinates")
    nib.save(nib.Nifti1Image(img, affine), outpath)
    nib.save(nib.Nifti1Image(mask, affine), maskpath)


COMMANDS = {"write": (write, 1), "check": (check, 1), "reorient": (reorient, 3),
            "world": (world, 2), "nonzero": (nonzero, 1), "slices": (slices, 4),
            "resample": (resample, 5), "csvdist": (csvdist, 2),
            "invert": (invert, 2), "cylinder": (cylinder, 7)}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS \
            or len(sys.argv) != 2 + COMMANDS[sys.argv[1]][1]:
        print(__doc__)
        sys.exit(2)
    status = COMMANDS[sys.argv[1]][0](*sys.argv[2:])
    sys.exit(status or 0)
