"""The workflow end to end on the phantom dataset, on this machine: the
derivatives and their names, sidecars, the report, failures, resuming, dry
runs, threads, training and start-up errors."""
import csv
import datetime
import glob
import hashlib
import json
import os
import subprocess

import nibabel as nib
import numpy as np
import pytest
from conftest import (BIN, FAILED, LOW_CONFIDENCE, MODEL, PROCESSED, SKIPPED, config_args, copy_dataset,
                      error_lines, job_counts, snakemake)

from zevra_study.bids import derivative

OK = 10  # the processed images that neither fail nor come out with low confidence


def sources(run):
    """The processed images of a run, as paths in the dataset."""
    found = glob.glob(os.path.join(run.bids, "sub-*", "**", "*.nii.gz"), recursive=True)
    rels = sorted(os.path.relpath(p, run.bids) for p in found)
    return [r for r in rels if r not in SKIPPED]


def prefix(rel):
    return rel[: -len(".nii.gz")]


def mtimes(folder):
    return {p: os.path.getmtime(p) for p in glob.glob(os.path.join(folder, "**", "*"), recursive=True)
            if os.path.isfile(p)}


def test_a_failing_image_stops_no_other_and_the_run_says_so(local_run):
    result = local_run.result
    assert result.returncode == 1, "failed images make the run fail"
    assert len(sources(local_run)) == PROCESSED
    for rel in sources(local_run):
        sidecar = local_run.path(derivative(prefix(rel), "sidecar"))
        failure = local_run.path(derivative(prefix(rel), "failure"))
        assert os.path.exists(sidecar) != (rel in FAILED), rel
        assert os.path.exists(failure) == (rel in FAILED), rel
    for rel, reason in FAILED.items():
        record = json.load(open(local_run.path(derivative(prefix(rel), "failure"))))
        assert reason in record["Reason"]
        assert f"zevra: {rel} failed: " in result.stderr
    summary = f"zevra: {PROCESSED} images: 2 failed, 0 not done, 1 low confidence, {OK} ok; 2 files skipped"
    assert summary in result.stderr


def test_skipped_files_are_named_with_the_reason(local_run):
    listed = dict(line.split("\t") for line in open(local_run.path("logs/skipped.tsv")).read().splitlines())
    assert set(listed) == set(SKIPPED)
    for rel, reason in SKIPPED.items():
        assert f"zevra: skipping {rel}: {reason}" in local_run.result.stderr
        assert listed[rel].startswith(reason)


def test_a_change_in_the_skipped_files_brings_the_report_up_to_date(run_copy):
    os.unlink(os.path.join(run_copy.bids, "sub-01/anat/sub01_T2w.nii.gz"))
    result = run_copy.rerun("--cores", 2, "--keep-going", *config_args(run_copy.bids))
    assert result.returncode == 0, result.stderr
    assert "sub01_T2w" not in open(run_copy.path("report.html")).read()
    assert "sub01_T2w" not in open(run_copy.path("logs/skipped.tsv")).read()


def test_derivatives_are_named_after_their_source(local_run):
    expected = {"dataset_description.json", "report.html"}
    for rel in sources(local_run):
        if rel not in FAILED:
            expected |= {derivative(prefix(rel), k) for k in ("mask", "sidecar", "csv", "qc")}
    found = {os.path.relpath(p, local_run.out) for p in mtimes(local_run.out) if "/logs/" not in p}
    assert found == expected
    assert "sub-03/ses-2/anat/sub-03_ses-2_T2w_label-centerline_mask.nii.gz" in found
    assert "sub-05/anat/sub-05_run-1_T1w_centerline.csv" in found
    assert "sub-02/anat/sub-02_T2w_qc.png" in found


def axial_slices(img):
    """Index of the file axis that runs inferior-superior."""
    return next(i for i, c in enumerate(nib.aff2axcodes(img.affine)) if c in "SI")


@pytest.mark.parametrize("rel", ["sub-01/anat/sub-01_T2w.nii.gz", "sub-02/anat/sub-02_T2w.nii.gz",
                                 "sub-03/ses-2/anat/sub-03_ses-2_T1w.nii.gz", "sub-05/anat/sub-05_acq-noisy_T2w.nii.gz"])
def test_sidecar_mask_and_csv_agree_with_the_image(local_run, rel):
    image = nib.load(os.path.join(local_run.bids, rel))
    mask = nib.load(local_run.path(derivative(prefix(rel), "mask")))
    record = json.load(open(local_run.path(derivative(prefix(rel), "sidecar"))))
    rows = list(csv.DictReader(open(local_run.path(derivative(prefix(rel), "csv")))))
    # the mask lies on the image's own grid, also for the sagittal sub-02
    assert mask.shape == image.shape
    assert np.allclose(mask.affine, image.affine)
    axis = axial_slices(image)
    slices = image.shape[axis]
    assert record["Slices"] == slices == len(rows) == 20
    data = np.asarray(mask.dataobj)
    assert all(np.count_nonzero(np.take(data, k, axis=axis)) == 1 for k in range(slices))
    # each CSV point is a mask voxel, at the world position the affine gives it
    world = nib.affines.apply_affine(mask.affine, np.argwhere(data))
    points = np.array([[float(r["x_mm"]), float(r["y_mm"]), float(r["z_mm"])] for r in rows])
    assert np.allclose(np.sort(world, axis=0), np.sort(points, axis=0), atol=1e-3)
    # the confidence is the share of slices with a positive response
    positive = sum(float(r["response"]) > 0 for r in rows)
    assert record["PositiveSlices"] == positive
    assert record["Confidence"] == pytest.approx(positive / slices, abs=1e-4)
    assert record["LowConfidence"] is (rel in LOW_CONFIDENCE)


def test_sidecars_record_program_model_options_and_timings(local_run):
    version = subprocess.run([os.path.join(BIN, "zevra_detect"), "--version"], capture_output=True,
                             text=True).stdout.split()[1]
    checksum = hashlib.sha256(open(MODEL + ".yml", "rb").read()).hexdigest()
    for path in glob.glob(local_run.path("sub-*/**/*_mask.json"), recursive=True):
        record = json.load(open(path))
        assert record["GeneratedBy"] == [{"Name": "zevra_detect", "Version": version}]
        assert record["Model"] == {"Path": MODEL + ".yml", "SHA256": checksum}
        assert record["Options"] == ["-axial", "-world", "-qc", "-ext=.nii.gz", "-ctype=dpdt"]
        assert record["Threads"] == 1
        # the program reports its stages in clock ticks of 10 ms: a small volume may score in 0
        assert 0 <= record["Timings"]["ScoringSeconds"] < record["Timings"]["WallSeconds"]
        assert record["Timings"]["CenterlineSeconds"] >= 0
        assert record["Sources"][0].startswith("bids::sub-")


def test_dataset_description_names_the_program_and_the_model_checksums(local_run):
    description = json.load(open(local_run.path("dataset_description.json")))
    assert description["DatasetType"] == "derivative"
    generated = description["GeneratedBy"][0]
    assert generated["Name"] == "zevra"
    assert generated["Version"] == json.load(open(glob.glob(local_run.path("sub-01/anat/*_mask.json"))[0]))[
        "GeneratedBy"][0]["Version"]
    assert generated["Models"] == [{"Path": MODEL + ".yml", "Suffixes": ["T1w", "T2w"],
                                    "SHA256": hashlib.sha256(open(MODEL + ".yml", "rb").read()).hexdigest()}]


def test_the_report_lists_every_image_failures_first(local_run):
    text = open(local_run.path("report.html")).read()
    rows = text.split('<tr data-order="')[1:]
    assert len(rows) == PROCESSED
    statuses = [row.split('data-status="', 1)[1].split('"', 1)[0] for row in rows]
    assert statuses == ["failed", "failed", "low confidence"] + ["ok"] * OK
    for rel in list(FAILED) + list(LOW_CONFIDENCE):
        assert rel in "".join(rows[:3])
    for rel, reason in SKIPPED.items():
        assert rel in text and reason in text
    assert text.count('class="thumb" src="data:image/jpeg;base64,') == OK + 1


def test_threads_of_running_jobs_never_exceed_the_cores(local_run):
    spans = []
    for path in glob.glob(local_run.path("sub-*/**/*_mask.json"), recursive=True):
        record = json.load(open(path))
        start = datetime.datetime.fromisoformat(record["Started"]).timestamp()
        spans.append((start, start + record["Timings"]["WallSeconds"], record["Threads"]))
    for start, _, _ in spans:
        assert sum(t for s, e, t in spans if s <= start < e) <= 2


def test_threads_beyond_the_cores_are_scaled_down(dataset, tmp_path):
    cwd, bids = copy_dataset(dataset, tmp_path)
    out = tmp_path / "out"
    result = snakemake("--cores", 2, "--keep-going", *config_args(bids, f"out={out}", "detect_threads=4"),
                       "--", str(out / derivative("sub-01/anat/sub-01_T2w", "sidecar")), cwd=cwd)
    assert result.returncode == 0, result.stderr
    assert json.load(open(out / derivative("sub-01/anat/sub-01_T2w", "sidecar")))["Threads"] == 2


def test_a_dry_run_lists_the_work_and_writes_nothing(dataset, tmp_path):
    cwd, bids = copy_dataset(dataset, tmp_path)
    result = snakemake("-n", "--cores", 2, *config_args(bids), cwd=cwd)
    assert result.returncode == 0, result.stderr
    assert job_counts(result.stdout) == {"all": 1, "description": 1, "detect": PROCESSED, "report": 1, "skipped": 1}
    assert not os.path.exists(os.path.join(bids, "derivatives", "zevra"))


def test_a_second_run_does_nothing(run_copy):
    before = mtimes(run_copy.out)
    result = run_copy.rerun("--cores", 2, "--keep-going", *config_args(run_copy.bids))
    assert result.returncode == 0, result.stderr
    assert "Nothing to be done" in result.stderr
    assert mtimes(run_copy.out) == before
    assert "2 failed" in result.stderr, "recorded failures are still reported"


def test_deleting_one_output_reruns_one_job(run_copy):
    rel = "sub-03/ses-1/anat/sub-03_ses-1_T2w"
    os.unlink(run_copy.path(derivative(rel, "csv")))
    before = mtimes(run_copy.out)
    dry = run_copy.rerun("-n", "--cores", 2, *config_args(run_copy.bids))
    assert job_counts(dry.stdout) == {"all": 1, "detect": 1, "report": 1}
    result = run_copy.rerun("--cores", 2, "--keep-going", *config_args(run_copy.bids))
    assert result.returncode == 0, result.stderr
    after = mtimes(run_copy.out)
    changed = {os.path.relpath(p, run_copy.out) for p in after if before.get(p) != after[p]}
    assert {c for c in changed if not c.startswith("logs/")} == \
        {derivative(rel, k) for k in ("mask", "csv", "qc", "sidecar")} | {"report.html"}


def test_a_failed_image_is_tried_again_once_it_changes(run_copy):
    rel = "sub-06/anat/sub-06_T1w.nii.gz"
    dry = run_copy.rerun("-n", "--cores", 2, *config_args(run_copy.bids))
    assert "Nothing to be done" in dry.stdout + dry.stderr
    os.utime(os.path.join(run_copy.bids, rel))
    dry = run_copy.rerun("-n", "--cores", 2, *config_args(run_copy.bids))
    assert job_counts(dry.stdout) == {"all": 1, "detect": 1, "report": 1}
    assert derivative(prefix(rel), "mask") in dry.stdout


def test_training_makes_a_model_that_finds_the_cord(dataset, tmp_path):
    cwd, bids = copy_dataset(dataset, tmp_path)
    out = tmp_path / "out"
    # negatives every 20 pixels instead of 10: a quarter of the training time
    options = "train_options=-incr=20 -hogbs=4 -hogcs=2 -hogbstr=4"
    result = snakemake("--cores", 2, *config_args(bids, f"out={out}", "train_suffixes=[T2w]", options), "--", "train",
                       cwd=cwd)
    assert result.returncode == 0, result.stderr
    model = out / "models" / "T2w.yml"
    assert "frame: axial" in model.read_text()
    record = json.load(open(out / "models" / "T2w.json"))
    assert record["Sources"] == ["bids::sub-01/anat/sub-01_T2w.nii.gz", "bids::sub-02/anat/sub-02_T2w.nii.gz",
                                 "bids::sub-03/ses-1/anat/sub-03_ses-1_T2w.nii.gz",
                                 "bids::sub-03/ses-2/anat/sub-03_ses-2_T2w.nii.gz",
                                 "bids::sub-04/ses-1/anat/sub-04_ses-1_T2w.nii.gz"]
    assert record["Options"] == ["-axial", "-list=true", "-incr=20", "-hogbs=4", "-hogcs=2", "-hogbstr=4"]
    assert record["SHA256"] == hashlib.sha256(model.read_bytes()).hexdigest()
    # the model works: a T2 phantom it never saw
    image = str(tmp_path / "new.nii.gz")
    subprocess.run([os.path.join(BIN, "zevra_phantom"), "-seed=77", "-size=96x96x20", image,
                    str(tmp_path / "new_mask.nii.gz")], check=True, capture_output=True)
    root = str(tmp_path / "new")
    subprocess.run([os.path.join(BIN, "zevra_detect"), "-world", str(out / "models" / "T2w"), image, root],
                   check=True, capture_output=True)
    assert json.load(open(root + "_ctr.json"))["confidence"] > 0.9
    assert not os.path.exists(out / "report.html"), "training alone runs no detection"


# Every message is checked in test_bids.py; these show how snakemake prints them.
@pytest.mark.parametrize("extra, message", [
    ([], "Error: give the BIDS dataset with --config bids=DIR"),
    (["models={T2w: /nonexistent/model}"],
     "Error: the model /nonexistent/model.yml for T2w (6 images) does not exist; give one with "
     "--config 'models={T2w: ROOT}' or leave them out with --config 'models={T2w: none}'"),
])
def test_a_study_that_cannot_start_says_why_in_one_line(dataset, tmp_path, extra, message):
    args = config_args(dataset, *extra) if extra else ["--config", f"bin={BIN}"]
    result = snakemake("-n", "--cores", 1, *args, cwd=tmp_path)
    assert result.returncode == 1
    assert error_lines(result.stderr) == [message]


def test_training_without_masks_says_why_in_one_line(dataset, tmp_path):
    result = snakemake("-n", "--cores", 1, *config_args(dataset, f"labels={tmp_path}"), "--", "train", cwd=tmp_path)
    assert result.returncode == 1
    assert error_lines(result.stderr) == [
        f"Error: no image of the dataset has a cord mask under {tmp_path} "
        "(sub-*/[ses-*/]anat/<image name>_label-SC_seg.nii.gz)"]


def test_a_file_name_that_is_not_utf8_is_skipped_without_stopping_the_study(dataset, tmp_path):
    anat = tmp_path / "study" / "sub-01" / "anat"
    anat.mkdir(parents=True)
    source = os.path.join(dataset, "sub-01", "anat", "sub-01_T2w.nii.gz")
    for name in ("sub-01_T2w.nii.gz", os.fsdecode(b"sub-01_T1w\xff.nii.gz")):
        with open(source, "rb") as src, open(anat / name, "wb") as dst:
            dst.write(src.read())
    result = snakemake("--cores", 2, *config_args(tmp_path / "study"), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "1 image: 0 failed, 0 not done, 0 low confidence, 1 ok; 1 file skipped" in result.stderr
    listed = (tmp_path / "study" / "derivatives" / "zevra" / "logs" / "skipped.tsv").read_bytes()
    assert listed.startswith(b"sub-01/anat/sub-01_T1w\xff.nii.gz\tthe name does not follow BIDS")
