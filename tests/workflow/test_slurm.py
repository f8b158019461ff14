"""The workflow through SLURM: a one-node cluster started by the test on this
machine (workflow/profiles/slurm/test-cluster), the jobs submitted with the
SLURM profile, and their outputs compared with the local run's."""
import filecmp
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile

import pytest
from conftest import FAILED, PROCESSED, WORKFLOW, config_args, copy_dataset, job_counts, snakemake

from zevra_study.bids import derivative

pytestmark = pytest.mark.slow

sys.path.insert(0, os.path.join(WORKFLOW, "profiles", "slurm", "test-cluster"))
from cluster import LocalCluster, missing_requirements  # noqa: E402

PROFILE = os.path.join(WORKFLOW, "profiles", "slurm")


@pytest.fixture(scope="module")
def cluster():
    why = missing_requirements()
    if why:
        pytest.skip(f"no SLURM cluster can be started here: {why}")
    # munged wants every folder above its socket open to all, which pytest's
    # private temporary folders are not; the socket path must also be short.
    folder = tempfile.mkdtemp(prefix="zevra-slurm-")
    try:
        with LocalCluster(folder) as c:
            yield c
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="module")
def slurm_run(cluster, dataset, tmp_path_factory):
    cwd, bids = copy_dataset(dataset, tmp_path_factory.mktemp("slurm-run"))
    result = snakemake("--profile", PROFILE, *config_args(bids), cwd=cwd, env=cluster.env)
    return cwd, os.path.join(bids, "derivatives", "zevra"), result


def outputs(out):
    return sorted(os.path.relpath(p, out) for p in glob.glob(os.path.join(out, "**", "*"), recursive=True)
                  if os.path.isfile(p) and "/logs/" not in p)


def test_slurm_jobs_give_the_local_results(slurm_run, local_run):
    _, out, result = slurm_run
    assert result.returncode == 1, "the two failing images fail on the cluster too"
    assert outputs(out) == outputs(local_run.out)
    for rel in outputs(out):
        if rel.endswith((".nii.gz", ".csv", ".png")):
            assert filecmp.cmp(os.path.join(out, rel), local_run.path(rel), shallow=False), rel
        elif rel.endswith("_mask.json"):
            ours, theirs = json.load(open(os.path.join(out, rel))), json.load(open(local_run.path(rel)))
            for key in ("Slices", "PositiveSlices", "Confidence", "LowConfidence", "Model", "Options", "Outputs"):
                assert ours[key] == theirs[key], (rel, key)
    for rel in FAILED:
        assert os.path.exists(os.path.join(out, derivative(rel[: -len(".nii.gz")], "failure")))


def test_every_detection_ran_as_its_own_batch_job(slurm_run, cluster):
    _, out, _ = slurm_run
    jobs = [json.load(open(p)).get("SlurmJobId") for p in glob.glob(os.path.join(out, "sub-*/**/*_mask.json"),
                                                                        recursive=True)]
    assert len(jobs) == PROCESSED - len(FAILED) and None not in jobs and len(set(jobs)) == len(jobs)
    for job in jobs:
        shown = subprocess.run(["scontrol", "-o", "show", "job", job], env=cluster.env, capture_output=True,
                               text=True).stdout
        assert "JobState=COMPLETED" in shown
        assert "JobName=zevra-detect" in shown
        assert "NumCPUs=1" in shown, "one CPU per single-thread job"


def test_a_second_run_on_the_cluster_submits_nothing(slurm_run, cluster):
    cwd, out, _ = slurm_run
    bids = os.path.dirname(os.path.dirname(out))
    result = snakemake("-n", "--profile", PROFILE, *config_args(bids), cwd=cwd, env=cluster.env)
    assert result.returncode == 0
    assert job_counts(result.stdout) == {}
    assert "Nothing to be done" in result.stdout + result.stderr


def test_the_status_script_reads_the_controller(cluster):
    status = os.path.join(PROFILE, "status.py")
    job = subprocess.run(["sbatch", "--parsable", "-t", "1", "--mem=10", "--output=/dev/null", "--wrap", "exit 3"], env=cluster.env,
                         capture_output=True, text=True, check=True).stdout.strip()
    answers = []
    for _ in range(60):
        answers.append(subprocess.run([status, job], env=cluster.env, capture_output=True, text=True).stdout.strip())
        if answers[-1] != "running":
            break
        subprocess.run(["sleep", "0.5"])
    assert answers[-1] == "failed"
    unknown = subprocess.run([status, "999999"], env=cluster.env, capture_output=True, text=True)
    assert unknown.stdout.strip() == "failed"
    assert "knows no job 999999" in unknown.stderr
