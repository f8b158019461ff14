"""One detection of a study: runs zevra_detect on one image, moves its outputs
to their BIDS names and writes the image's sidecar; when zevra_detect refuses
the image, writes a failure record instead.

  python3 -m zevra_study.detect --program BIN --model ROOT --image FILE
      --source REL --mask F --csv F --qc F --sidecar F --failure F
      [--ctype dpdt] [--threads 1] [--option OPT ...]

Exit status: 0 done; 1 zevra_detect refused the image (failure record
written); 2 anything else (no record: the next run tries again).
"""
import datetime
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from . import StudyError
from .cli import job_parser, run_job
from .files import read_json, sha256, write_json

# zevra_detect prints each stage's time as "detection real   time in sec : X".
_REAL_TIME = re.compile(r"^detection real\s+time in sec\s*:\s*([0-9.eE+-]+)\s*$")
_ERROR_START = ("Error", "ERROR", "Warning, cannot support")


def fixed_options(ctype):
    """The zevra_detect options every study run uses: axial frame, world
    coordinates, QC picture, compressed NIfTI."""
    return ["-axial", "-world", "-qc", "-ext=.nii.gz", f"-ctype={ctype}"]


def run_options(ctype, qc_path, extra):
    return [o if o != "-qc" else f"-qc={qc_path}" for o in fixed_options(ctype)] + list(extra)


def program_version(program):
    """The version zevra_detect --version prints (its second word)."""
    try:
        out = subprocess.run([program, "--version"], capture_output=True, text=True, timeout=60)
    except OSError as e:
        raise StudyError(f"cannot run {program}: {e.strerror}") from None
    words = out.stdout.split()
    if out.returncode != 0 or len(words) < 2:
        raise StudyError(f"{program} --version gave no version")
    return words[1]


def stage_times(stdout):
    """Real seconds of each timed stage, in the order printed."""
    return [float(m.group(1)) for m in map(_REAL_TIME.match, stdout.splitlines()) if m]


def error_line(stdout, stderr, status):
    """The one line that says why zevra_detect failed."""
    lines = [l.strip() for l in (stdout + "\n" + stderr).splitlines() if l.strip()]
    for line in lines:
        if line.startswith(_ERROR_START):
            return line
    tail = [l.strip() for l in stderr.splitlines() if l.strip()] or lines
    return tail[-1] if tail else f"zevra_detect ended with status {status}"


def timings(stdout, wall):
    times = stage_times(stdout)
    out = {}
    if len(times) >= 2:
        out["ScoringSeconds"] = times[-2]
    if times:
        out["CenterlineSeconds"] = times[-1]
    out["WallSeconds"] = round(wall, 3)
    return out


def now():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds")


def _warning(stderr):
    return next((l.strip() for l in stderr.splitlines() if l.startswith("Warning:")), None)


def _common_record(args, options):
    record = {
        "Sources": [f"bids::{args.source}"],
        "Model": {"Path": args.model + ".yml", "SHA256": sha256(args.model + ".yml")},
        "Options": options,
        "Threads": args.threads,
        "Host": socket.gethostname(),
    }
    if os.environ.get("SLURM_JOB_ID"):
        record["SlurmJobId"] = os.environ["SLURM_JOB_ID"]
    return record


def sidecar(args, version, stdout, stderr, wall, started, figures):
    record = {
        "Description": "Spinal cord centerline: one point per axial slice, found by zevra_detect",
        "GeneratedBy": [{"Name": "zevra_detect", "Version": version}],
        **_common_record(args, fixed_options(args.ctype) + args.option),
        "Started": started,
        "Timings": timings(stdout, wall),
        "Slices": figures["slices"],
        "PositiveSlices": figures["positive_slices"],
        "Confidence": figures["confidence"],
        "LowConfidence": figures["low_confidence"],
        "Outputs": {k: os.path.basename(getattr(args, k.lower())) for k in ("Mask", "CSV", "QC")},
    }
    warning = _warning(stderr)
    if warning:
        record["Warning"] = warning
    return record


def failure_record(args, version, status, reason, wall, started):
    return {
        "Status": "failed",
        "Reason": reason,
        "ExitStatus": status,
        "GeneratedBy": [{"Name": "zevra_detect", "Version": version}],
        **_common_record(args, fixed_options(args.ctype) + args.option),
        "Started": started,
        "Timings": {"WallSeconds": round(wall, 3)},
    }


def _move_outputs(root, qc, args):
    os.replace(root + "_ctr.nii.gz", args.mask)
    os.replace(root + "_ctr.csv", args.csv)
    os.replace(qc, args.qc)


def run(args):
    """Runs one detection; returns the exit status described above."""
    version = program_version(args.program)
    folder = os.path.dirname(os.path.abspath(args.sidecar))
    os.makedirs(folder, exist_ok=True)
    if os.path.exists(args.failure):
        os.unlink(args.failure)
    work = tempfile.mkdtemp(prefix=".zevra-", dir=folder)
    try:
        root, qc = os.path.join(work, "out"), os.path.join(work, "qc.png")
        cmd = [args.program] + run_options(args.ctype, qc, args.option) + [args.model, args.image, root]
        print("zevra:", " ".join(cmd), flush=True)
        env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
        started, t0 = now(), time.monotonic()
        done = subprocess.run(cmd, capture_output=True, text=True, env=env)
        wall = time.monotonic() - t0
        sys.stdout.write(done.stdout)
        sys.stderr.write(done.stderr)
        if done.returncode != 0:
            reason = error_line(done.stdout, done.stderr, done.returncode)
            if done.returncode != 1:
                print(f"zevra: {args.source}: {reason} (status {done.returncode}; not recorded)", file=sys.stderr)
                return 2
            write_json(args.failure, failure_record(args, version, done.returncode, reason, wall, started))
            print(f"zevra: {args.source} failed: {reason}", file=sys.stderr)
            return 1
        figures = read_json(root + "_ctr.json")
        if figures is None:
            raise StudyError(f"zevra_detect wrote no readable {root}_ctr.json")
        _move_outputs(root, qc, args)
        write_json(args.sidecar, sidecar(args, version, done.stdout, done.stderr, wall, started, figures))
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main(argv=None):
    p = job_parser("zevra_study.detect", "one detection of a study",
                   ("program", "model", "image", "source", "mask", "csv", "qc", "sidecar", "failure"))
    p.add_argument("--ctype", default="dpdt")
    args = p.parse_args(argv)
    return run_job(run, args, f"{args.source}: ", 2)


if __name__ == "__main__":
    sys.exit(main())
