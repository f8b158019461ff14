#!/usr/bin/python3
"""A* against dpdt on the response volumes of real detections.

The synthetic volume of zevra_bench_centerline (a faint track in strong noise)
makes A* take a third of the voxels off its open list. This script times the
two methods on what users give them: the response volumes of the bundled
models on phantoms of several kinds and on the real CT in tests/data. Each
volume is detected once (zevra_detect -ctype=maxslice, which writes the
response volume), then zevra_bench_centerline runs dpdt (one thread) and A*
one after the other on it, five times, with lambda 1 (the detection tool's
default) and unit pixels; each method's figure is its quickest run.

Usage: bench/path_timing.py [BINDIR]   (default build/bin); about a minute.
"""
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MODELS = os.path.join(HERE, "..", "models")
REAL_CT = os.path.join(HERE, "..", "tests", "data", "ct_abdomen", "ct.nii.gz")

# name, zevra_phantom options (None: the real CT), model
VOLUMES = [
    ("neck T2 320x320x60 0.5 mm", ["-size=320x320x60", "-ps=0.5"], "default"),
    ("neck T1", ["-contrast=t1", "-seed=2"], "default"),
    ("thoracic T1", ["-region=thoracic", "-contrast=t1", "-seed=4"], "default"),
    ("whole spine T2", ["-region=spine", "-seed=3"], "default"),
    ("lumbar single-shot T2 3 mm", ["-region=lumbar", "-contrast=ssfse", "-ps=3", "-seed=5"],
     "default"),
    ("thoracic CT", ["-region=thoracic", "-contrast=ct", "-seed=6"], "ct"),
    ("real CT (tests/data)", None, "ct"),
]


def response(bindir, d, index, options, model):
    """Detects one volume and returns the path of its response volume."""
    image = REAL_CT
    if options is not None:
        image = os.path.join(d, f"v{index}.nii.gz")
        subprocess.run([os.path.join(bindir, "zevra_phantom")] + options +
                       [image, os.path.join(d, f"m{index}.nii.gz")],
                       check=True, stdout=subprocess.DEVNULL)
    out = os.path.join(d, f"r{index}")
    subprocess.run([os.path.join(bindir, "zevra_detect"), "-ctype=maxslice", "-ext=.nii.gz",
                    os.path.join(MODELS, model), image, out],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return out + "_svm.nii.gz"


def main():
    bindir = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
    with tempfile.TemporaryDirectory() as d:
        files = [response(bindir, d, i, options, model)
                 for i, (_, options, model) in enumerate(VOLUMES)]
        run = subprocess.run([os.path.join(bindir, "zevra_bench_centerline"),
                              "--benchmark_filter=BM_astarVsDpdt/.*_svm"] + files,
                             check=True, capture_output=True, text=True)
    counters = {}
    for line in run.stdout.splitlines():
        m = re.match(r"BM_astarVsDpdt/(\S+_svm\.nii\.gz)/", line)
        if m:
            scale = {"": 1, "k": 1e3, "M": 1e6, "G": 1e9}
            counters[m.group(1)] = {k: float(v) * scale[u] for k, v, u in
                                    re.findall(r"(\w+)=([0-9.e+-]+)([kMG]?)", line)}
    print(f"{'volume':<28} {'model':<8} {'voxels':>11} {'dpdt ns/vox':>12} "
          f"{'astar ns/vox':>13} {'astar/dpdt':>11} {'expanded %':>11}")
    for (name, _, model), path in zip(VOLUMES, files):
        c = counters[path]
        print(f"{name:<28} {model:<8} {c['voxels']:11.0f} "
              f"{c['dpdt_ns_per_voxel']:12.1f} "
              f"{c['astar_ns_per_voxel']:13.1f} {c['astar_over_dpdt']:11.2f} "
              f"{100 * c['expanded_fraction']:11.1f}")


if __name__ == "__main__":
    main()
