"""Training a detector from a study's images and their manual cord masks:
writes the two list files zevra_train_svm reads, trains in the axial frame and
records what went in beside the model.

  python3 -m zevra_study.train --program BIN --out ROOT --sidecar F
      --pair IMAGE MASK SOURCE [--pair ...] [--threads 2] [--option OPT ...]

SOURCE is the image's path in the dataset, for the record. The model is
ROOT.yml (zevra_train_svm writes it only when training completes).
"""
import os
import subprocess
import sys
import tempfile
import time

from . import StudyError
from .cli import job_parser, run_job
from .detect import now, program_version
from .files import sha256, write_json


def write_lists(pairs, folder):
    """The image and mask list files; zevra_train_svm splits them at white space."""
    for image, mask, _ in pairs:
        for path in (image, mask):
            if any(c.isspace() for c in path):
                raise StudyError(f"{path}: the training lists cannot hold a name with white space")
    lists = []
    for column, name in ((0, "images.txt"), (1, "masks.txt")):
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write("".join(p[column] + "\n" for p in pairs))
        lists.append(path)
    return lists


def run(args):
    pairs = args.pair
    version = program_version(args.program)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with tempfile.TemporaryDirectory(prefix=".zevra-train-") as work:
        images, masks = write_lists(pairs, work)
        cmd = [args.program, "-axial", "-list=true"] + args.option + [args.out, images, masks]
        print("zevra:", " ".join(cmd), flush=True)
        env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
        started, t0 = now(), time.monotonic()
        status = subprocess.run(cmd, env=env).returncode
        wall = time.monotonic() - t0
    if status != 0:
        raise StudyError(f"zevra_train_svm ended with status {status} (its message is above)")
    write_json(
        args.sidecar,
        {
            "Description": "Spinal cord detector trained by zevra_train_svm in the axial frame",
            "GeneratedBy": [{"Name": "zevra_train_svm", "Version": version}],
            "Options": ["-axial", "-list=true"] + args.option,
            "Sources": [f"bids::{source}" for _, _, source in pairs],
            "Masks": [mask for _, mask, _ in pairs],
            "SHA256": sha256(args.out + ".yml"),
            "Threads": args.threads,
            "Started": started,
            "Timings": {"WallSeconds": round(wall, 3)},
        },
    )
    return 0


def main(argv=None):
    p = job_parser("zevra_study.train", "train a detector from a study", ("program", "out", "sidecar"))
    p.add_argument("--pair", nargs=3, action="append", required=True, metavar=("IMAGE", "MASK", "SOURCE"))
    return run_job(run, p.parse_args(argv), "", 1)


if __name__ == "__main__":
    sys.exit(main())
