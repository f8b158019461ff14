"""Shared pieces of the study workflow tests: the phantom BIDS dataset, one
complete local run of the workflow on it, and running snakemake."""
import os
import shutil
import subprocess
import sys

import pytest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
WORKFLOW = os.path.join(REPO, "workflow")
SNAKEFILE = os.path.join(WORKFLOW, "Snakefile")
BIN = os.environ.get("ZEVRA_BIN_DIR", os.path.join(REPO, "build", "bin"))
MODEL = os.path.join(REPO, "models", "default")
sys.path.insert(0, WORKFLOW)

from zevra_study import phantom_dataset  # noqa: E402

# What the phantom dataset holds (zevra_study/phantom_dataset.py).
PROCESSED = 13
FAILED = {"sub-04/ses-1/anat/sub-04_ses-1_T1w.nii.gz": "has no orientation",
          "sub-06/anat/sub-06_T1w.nii.gz": "Error opening and reading"}
LOW_CONFIDENCE = {"sub-05/anat/sub-05_acq-noisy_T2w.nii.gz"}
SKIPPED = {"sub-01/anat/sub01_T2w.nii.gz": "the name does not follow BIDS",
           "sub-06/anat/sub-06_T2w.nii.gz": "not a readable NIfTI image"}


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: needs a SLURM cluster or a browser (own ctest target)")


def snakemake(*args, cwd, env=None):
    """Runs the workflow from cwd (where snakemake keeps its records)."""
    cmd = [sys.executable, "-m", "snakemake", "-s", SNAKEFILE] + [str(a) for a in args]
    return subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, env=env)


def config_args(bids, *more):
    return ["--config", f"bids={bids}", f"bin={BIN}", *more]


def error_lines(stderr):
    return [line for line in stderr.splitlines() if line.startswith("Error")]


def job_counts(output):
    """Jobs per rule from snakemake's job stats table."""
    counts, in_table = {}, False
    for line in output.splitlines():
        words = line.split()
        if words[:2] == ["job", "count"]:
            in_table = True
        elif in_table and len(words) >= 2 and words[1].isdigit():
            if words[0] == "total":
                break
            counts[words[0]] = int(words[1])
    return counts


class Run:
    """A workflow run: where it ran, the dataset, its outputs and its result."""

    def __init__(self, cwd, bids, result):
        self.cwd, self.bids, self.result = cwd, bids, result
        self.out = os.path.join(bids, "derivatives", "zevra")

    def path(self, rel):
        return os.path.join(self.out, rel)

    def rerun(self, *args):
        return snakemake(*args, cwd=self.cwd)


@pytest.fixture(scope="session")
def dataset(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("dataset") / "study")
    phantom_dataset.make(root, os.path.join(BIN, "zevra_phantom"), "96x96x20")
    return root


def copy_dataset(dataset, base):
    """A copy of the dataset (and of any outputs in it), timestamps kept."""
    bids = os.path.join(str(base), "study")
    shutil.copytree(dataset, bids, copy_function=shutil.copy2)
    cwd = os.path.join(str(base), "cwd")
    os.makedirs(cwd)
    return cwd, bids


@pytest.fixture(scope="session")
def local_run(dataset, tmp_path_factory):
    """The workflow run once over the phantom dataset on 2 cores."""
    cwd, bids = copy_dataset(dataset, tmp_path_factory.mktemp("local"))
    result = snakemake("--cores", 2, "--keep-going", *config_args(bids), cwd=cwd)
    return Run(cwd, bids, result)


@pytest.fixture
def run_copy(local_run, tmp_path):
    """A copy of the finished local run to change and run again."""
    cwd, bids = copy_dataset(local_run.bids, tmp_path)
    return Run(cwd, bids, None)
