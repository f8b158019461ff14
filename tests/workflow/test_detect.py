"""One detection of a study: zevra_detect run on one image, its outputs moved to
their BIDS names, the sidecar or the failure record written."""
import json
import os
import stat
import subprocess

import nibabel as nib
import numpy as np
import pytest
from conftest import BIN, MODEL

from zevra_study import detect
from zevra_study.files import sha256

PROGRAM = os.path.join(BIN, "zevra_detect")


@pytest.mark.parametrize("stdout, times", [
    ("detection real   time in sec : 0.64\ndetection user   time in sec : 0.21\n"
     "detection real   time in sec : 0.02\n", [0.64, 0.02]),
    ("dbg : x\ndetection real   time in sec : 1.5\n", [1.5]),
    ("nothing timed\n", []),
])
def test_stage_times_are_read_from_the_report_lines(stdout, times):
    assert detect.stage_times(stdout) == times


@pytest.mark.parametrize("stdout, stderr, status, line", [
    ("Error: image x has no orientation (qform and sform codes are 0), -axial needs one\n", "", 1,
     "Error: image x has no orientation (qform and sform codes are 0), -axial needs one"),
    ("", "\nError opening and reading x.nii.gz.\n", 1, "Error opening and reading x.nii.gz."),
    ("", "Warning, cannot support 128 yet.\n", 1, "Warning, cannot support 128 yet."),
    ("detection real   time in sec : 1\n", "something odd\n", 1, "something odd"),
    ("last words\n", "", 134, "last words"),
    ("", "", 1, "zevra_detect ended with status 1"),
])
def test_the_reason_of_a_failure_is_one_line(stdout, stderr, status, line):
    assert detect.error_line(stdout, stderr, status) == line


@pytest.fixture
def phantom(tmp_path):
    image = str(tmp_path / "sub-01_T2w.nii.gz")
    subprocess.run([os.path.join(BIN, "zevra_phantom"), "-seed=31", "-size=64x64x12", image,
                    str(tmp_path / "mask.nii.gz")], check=True, capture_output=True)
    return image


def wrapper_args(tmp_path, image, program=PROGRAM, model=MODEL, *more):
    out = tmp_path / "out" / "sub-01" / "anat"
    return [f"--program={program}", f"--model={model}", f"--image={image}", "--source=sub-01/anat/sub-01_T2w.nii.gz",
            f"--mask={out}/m.nii.gz", f"--csv={out}/c.csv", f"--qc={out}/q.png", f"--sidecar={out}/s.json",
            f"--failure={tmp_path}/logs/f.json", *more]


def test_a_detection_writes_the_outputs_zevra_detect_writes(tmp_path, phantom, capsys):
    assert detect.main(wrapper_args(tmp_path, phantom, PROGRAM, MODEL, "--option=-lambda=2", "--threads=2")) == 0
    out = tmp_path / "out" / "sub-01" / "anat"
    assert sorted(os.listdir(out)) == ["c.csv", "m.nii.gz", "q.png", "s.json"], "no work files are left behind"
    # the same run by hand gives the same files
    ref = str(tmp_path / "ref")
    subprocess.run([PROGRAM, "-axial", "-world", f"-qc={ref}.png", "-ext=.nii.gz", "-ctype=dpdt", "-lambda=2", MODEL,
                    phantom, ref], check=True, capture_output=True)
    assert (out / "c.csv").read_text() == open(ref + "_ctr.csv").read()
    assert np.array_equal(nib.load(str(out / "m.nii.gz")).get_fdata(), nib.load(ref + "_ctr.nii.gz").get_fdata())
    assert (out / "q.png").read_bytes() == open(ref + ".png", "rb").read()
    figures = json.load(open(ref + "_ctr.json"))
    record = json.load(open(out / "s.json"))
    assert record["Slices"] == figures["slices"] == 12
    assert record["PositiveSlices"] == figures["positive_slices"]
    assert record["Confidence"] == figures["confidence"]
    assert record["LowConfidence"] is figures["low_confidence"] is False
    assert record["Options"] == ["-axial", "-world", "-qc", "-ext=.nii.gz", "-ctype=dpdt", "-lambda=2"]
    assert record["Threads"] == 2
    assert record["Model"] == {"Path": MODEL + ".yml", "SHA256": sha256(MODEL + ".yml")}
    assert record["GeneratedBy"][0]["Version"] == subprocess.run([PROGRAM, "--version"], capture_output=True,
                                                                 text=True).stdout.split()[1]
    assert record["Sources"] == ["bids::sub-01/anat/sub-01_T2w.nii.gz"]
    assert set(record["Timings"]) == {"ScoringSeconds", "CenterlineSeconds", "WallSeconds"}
    assert "detection real" in capsys.readouterr().out, "zevra_detect's report goes to the job log"


def test_a_refused_image_leaves_a_failure_record_and_nothing_else(tmp_path, phantom):
    img = nib.load(phantom)
    img.header.set_qform(None, code=0)
    img.header.set_sform(None, code=0)
    nib.save(nib.Nifti1Image(np.asarray(img.dataobj), None, img.header), phantom)
    assert detect.main(wrapper_args(tmp_path, phantom)) == 1
    assert os.listdir(tmp_path / "out" / "sub-01" / "anat") == []
    record = json.load(open(tmp_path / "logs" / "f.json"))
    assert record["Status"] == "failed"
    assert record["ExitStatus"] == 1
    assert record["Reason"] == f"Error: image {phantom} has no orientation (qform and sform codes are 0), -axial needs one"
    # a later success removes the record
    subprocess.run([os.path.join(BIN, "zevra_phantom"), "-seed=31", "-size=64x64x12", phantom,
                    str(tmp_path / "mask.nii.gz")], check=True, capture_output=True)
    assert detect.main(wrapper_args(tmp_path, phantom)) == 0
    assert not os.path.exists(tmp_path / "logs" / "f.json")


def fake_program(tmp_path, body):
    """A stand-in for zevra_detect that answers --version and then runs body."""
    path = tmp_path / "fake_detect"
    path.write_text(f'#!/bin/sh\nif [ "$1" = --version ]; then echo "zevra_detect 9.9.9"; exit 0; fi\n{body}\n')
    path.chmod(path.stat().st_mode | stat.S_IEXEC)
    return str(path)


def test_a_crash_is_not_recorded_so_the_next_run_tries_again(tmp_path, phantom):
    program = fake_program(tmp_path, "echo 'Segmentation fault' >&2; exit 139")
    assert detect.main(wrapper_args(tmp_path, phantom, program)) == 2
    assert not os.path.exists(tmp_path / "logs" / "f.json")


def test_the_job_threads_reach_openmp(tmp_path, phantom):
    program = fake_program(tmp_path, f'echo "$OMP_NUM_THREADS" > {tmp_path}/threads; exit 1')
    detect.main(wrapper_args(tmp_path, phantom, program, MODEL, "--threads=3"))
    assert (tmp_path / "threads").read_text().strip() == "3"
