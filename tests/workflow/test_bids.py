"""Finding images in a BIDS tree, naming derivatives, reading the study's
configuration, and the resources jobs ask for."""
import os
import re

import nibabel as nib
import numpy as np
import pytest
from conftest import BIN, MODEL

from zevra_study import StudyError, report, resources
from zevra_study.bids import NAME_RULE, derivative, find_images, read_geometry
from zevra_study.files import write_json
from zevra_study.study import Study


def nifti(path, shape=(8, 8, 4), zooms=(1.0, 1.0, 3.0), codes="LPS"):
    """A small volume whose axes point along codes (nibabel letters)."""
    affine = np.eye(4)
    target = nib.orientations.axcodes2ornt(codes)
    for i, (axis, flip) in enumerate(target.astype(int)):
        affine[:3, i] = 0
        affine[axis, i] = flip * zooms[i]
    # nibabel's letters name where each axis points; RAS+ is (R, A, S) = (+x, +y, +z)
    img = nib.Nifti1Image(np.zeros(shape, np.int16), affine)
    img.header.set_zooms(zooms)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    nib.save(img, path)
    return path


def tree(root, files):
    """Small volumes at the given paths under root (any other name: an empty file)."""
    for rel in files:
        path = os.path.join(root, rel)
        if rel.endswith((".nii", ".nii.gz")):
            nifti(path)
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            open(path, "w").close()


GOOD = [
    ("sub-01/anat/sub-01_T2w.nii.gz", "01", "", "T2w"),
    ("sub-01/anat/sub-01_acq-sag_run-2_T1w.nii", "01", "", "T1w"),
    ("sub-02/ses-pre/anat/sub-02_ses-pre_rec-norm_T2starw.nii.gz", "02", "pre", "T2starw"),
    ("sub-A1/ses-2/anat/sub-A1_ses-2_CT.nii.gz", "A1", "2", "CT"),
]

BAD = [
    ("sub-01/anat/sub01_T2w.nii.gz", f"the name does not follow BIDS ({NAME_RULE})"),
    ("sub-01/anat/sub-01_T2w_extra.nii.gz", f"the name does not follow BIDS ({NAME_RULE})"),
    ("sub-01/anat/sub-02_T2w.nii.gz", "subject 02 in the name, sub-01 in the folder"),
    ("sub-01/ses-1/anat/sub-01_T2w.nii.gz", "no session in the name, ses-1 in the folder"),
    ("sub-01/ses-1/anat/sub-01_ses-2_T2w.nii.gz", "session 2 in the name, ses-1 in the folder"),
    ("sub-01/anat/sub-01_ses-1_T2w.nii.gz", "session 1 in the name, no session folder in the folder"),
    ("sub-01/anat/sub-01_T2w.mgz", "not a NIfTI image (.nii or .nii.gz)"),
]


@pytest.mark.parametrize("rel, subject, session, suffix", GOOD)
def test_bids_names_are_found_with_their_entities(tmp_path, rel, subject, session, suffix):
    tree(tmp_path, [rel])
    images, skipped = find_images(str(tmp_path))
    assert skipped == []
    assert [(i.rel, i.subject, i.session, i.suffix) for i in images] == [(rel, subject, session, suffix)]
    assert images[0].prefix == rel.rsplit(".nii", 1)[0]


@pytest.mark.parametrize("rel, reason", BAD)
def test_files_that_are_no_bids_image_are_skipped_with_the_reason(tmp_path, rel, reason):
    tree(tmp_path, ["sub-01/anat/sub-01_T1w.nii.gz", rel])
    images, skipped = find_images(str(tmp_path))
    assert [i.rel for i in images] == ["sub-01/anat/sub-01_T1w.nii.gz"]
    assert [(s.rel, s.reason) for s in skipped] == [(rel, reason)]


def test_damaged_files_and_dangling_links_are_skipped_and_metadata_ignored(tmp_path):
    anat = tmp_path / "sub-01" / "anat"
    tree(tmp_path, ["sub-01/anat/sub-01_T1w.nii.gz"])
    (anat / "sub-01_T1w.json").write_text("{}")
    (anat / ".DS_Store").write_text("")
    (anat / "sub-01_T2w.nii.gz").write_bytes(b"\x1f\x8b not really gzip")
    (anat / "sub-01_PDw.nii.gz").symlink_to(tmp_path / "annex" / "missing")
    nifti(str(anat / "sub-01_T1w.nii"))
    _, skipped = find_images(str(tmp_path))
    reasons = {s.rel.split("/")[-1]: s.reason for s in skipped}
    assert set(reasons) == {"sub-01_T2w.nii.gz", "sub-01_PDw.nii.gz", "sub-01_T1w.nii.gz"}
    assert reasons["sub-01_T2w.nii.gz"].startswith("not a readable NIfTI image: ")
    assert reasons["sub-01_PDw.nii.gz"].startswith("not a regular file")
    # .nii.gz sorts before .nii: the second file of the same name is the one skipped
    assert reasons["sub-01_T1w.nii.gz"] == "another image of the folder is also named sub-01_T1w"


def test_a_name_that_is_not_utf8_is_skipped_and_reported(tmp_path):
    tree(tmp_path, ["sub-01/anat/sub-01_T1w.nii.gz"])
    name = os.fsdecode(b"sub-01_T2w\xff.nii.gz")
    nifti(str(tmp_path / "sub-01" / "anat" / name))
    images, skipped = find_images(str(tmp_path))
    assert [s.rel for s in skipped] == [f"sub-01/anat/{name}"]
    page = tmp_path / "report.html"
    report.build([], skipped, str(page), str(tmp_path))
    assert b"sub-01_T2w\xff.nii.gz" in page.read_bytes()


@pytest.mark.parametrize("root, message", [
    ("missing", "is not a folder"),
    ("empty", "holds no sub-* folder: not a BIDS dataset"),
])
def test_a_folder_that_is_no_dataset_is_an_error(tmp_path, root, message):
    (tmp_path / "empty").mkdir()
    with pytest.raises(StudyError, match=message.replace("*", r"\*")):
        find_images(str(tmp_path / root))


@pytest.mark.parametrize("shape, zooms, codes, area", [
    ((8, 8, 4), (0.5, 0.8, 3.0), "LPS", 0.5 * 0.8),  # axial: the third axis is the slice axis
    ((6, 4, 8), (0.5, 3.0, 0.8), "PIR", 0.5 * 0.8),  # sagittal: slices run along the second axis
    ((4, 6, 8, 3), (3.0, 0.7, 0.9, 2.0), "SAL", 0.7 * 0.9),  # a time series: one time point counts
])
def test_geometry_counts_one_time_point_and_the_axial_pixel_area(tmp_path, shape, zooms, codes, area):
    path = str(tmp_path / "v.nii.gz")
    img = nib.load(nifti(path, shape[:3], zooms[:3], codes))
    if len(shape) == 4:
        nib.save(nib.Nifti1Image(np.zeros(shape, np.int16), img.affine), path)
    voxels, inplane = read_geometry(path)
    assert voxels == shape[0] * shape[1] * shape[2]
    assert inplane == pytest.approx(area)


@pytest.mark.parametrize("kind, name", [
    ("mask", "sub-01/ses-2/anat/sub-01_ses-2_T2w_label-centerline_mask.nii.gz"),
    ("sidecar", "sub-01/ses-2/anat/sub-01_ses-2_T2w_label-centerline_mask.json"),
    ("csv", "sub-01/ses-2/anat/sub-01_ses-2_T2w_centerline.csv"),
    ("qc", "sub-01/ses-2/anat/sub-01_ses-2_T2w_qc.png"),
    ("log", "logs/sub-01/ses-2/anat/sub-01_ses-2_T2w_detect.log"),
    ("failure", "logs/sub-01/ses-2/anat/sub-01_ses-2_T2w_failure.json"),
])
def test_derivatives_carry_the_source_entities(kind, name):
    assert derivative("sub-01/ses-2/anat/sub-01_ses-2_T2w", kind) == name


def study_config(bids, changes=None, **more):
    config = {"bids": str(bids), "bin": BIN, "models": {"T1w": MODEL, "T2w": MODEL}, "ctype": "dpdt",
              "detect_threads": 1, "train_threads": 1, "thumbnail_width": 100}
    config.update(changes or {}, **more)
    return config


@pytest.mark.parametrize("change, message", [
    ({"bids": None}, "give the BIDS dataset with --config bids=DIR"),
    ({"bin": "/nonexistent"}, "/nonexistent/zevra_detect not found: build the programs with scripts/build.sh or set bin="),
    ({"models": {"T1w": MODEL, "T2w": "/nonexistent/m"}},
     "the model /nonexistent/m.yml for T2w (1 image) does not exist; give one with --config 'models={T2w: ROOT}' "
     "or leave them out with --config 'models={T2w: none}'"),
    ({"models": "T2w"}, "models must map suffixes to model files, got T2w"),
    ({"detect_options": "-qc=x.png"}, "detect_options may not set -qc: the workflow sets it"),
    ({"detect_options": "-lambda=2 --axial"}, "detect_options may not set --axial: the workflow sets it"),
    ({"detect_options": "lambda=2"}, "detect_options: lambda=2 is not an option (options start with -)"),
    ({"train_options": "-list=false"}, "train_options may not set -list: the workflow sets it"),
    ({"detect_threads": 0}, "detect_threads must be a whole number of 1 or more, got 0"),
    ({"train_threads": "two"}, "train_threads must be a whole number of 1 or more, got two"),
    ({"thumbnail_width": 1.5}, "thumbnail_width must be a whole number of 1 or more, got 1.5"),
])
def test_configuration_errors_are_one_line(tmp_path, change, message):
    tree(tmp_path, ["sub-01/anat/sub-01_T1w.nii.gz", "sub-01/anat/sub-01_T2w.nii.gz"])
    with pytest.raises(StudyError) as e:
        Study(study_config(tmp_path, change), "/nonexistent-repo")
    assert str(e.value) == message


@pytest.mark.parametrize("value", ["none", "None", "", "null"])
def test_a_suffix_without_model_is_listed_as_skipped(tmp_path, value):
    tree(tmp_path, ["sub-01/anat/sub-01_T1w.nii.gz", "sub-01/anat/sub-01_T2w.nii.gz", "sub-01/anat/sub-01_FLAIR.nii.gz"])
    study = Study(study_config(tmp_path, models={"T1w": MODEL, "T2w": value}), "/nonexistent-repo")
    assert [i.rel for i in study.images] == ["sub-01/anat/sub-01_T1w.nii.gz"]
    assert [(s.rel, s.reason) for s in study.skipped] == [
        ("sub-01/anat/sub-01_FLAIR.nii.gz", "no model for suffix FLAIR (set models.FLAIR)"),
        ("sub-01/anat/sub-01_T2w.nii.gz", "no model for suffix T2w (set models.T2w)"),
    ]


def test_relative_models_and_programs_are_found_in_the_repository(tmp_path, monkeypatch):
    tree(tmp_path, ["sub-01/anat/sub-01_T2w.nii.gz"])
    repo = os.path.dirname(os.path.dirname(MODEL))
    monkeypatch.chdir(tmp_path)
    study = Study(study_config(tmp_path, models={"T2w": "models/default.yml"}, bin=os.path.relpath(BIN, repo)), repo)
    assert study.model_file(study.images[0]) == os.path.join(repo, "models", "default.yml")
    assert study.detect_program == os.path.join(repo, os.path.relpath(BIN, repo), "zevra_detect")


def test_a_failure_is_recorded_until_the_image_model_or_options_change(tmp_path):
    tree(tmp_path, ["sub-01/anat/sub-01_T2w.nii.gz"])
    study = Study(study_config(tmp_path), "/nonexistent-repo")
    image = study.images[0]
    record = study.path(image.prefix, "failure")
    assert study.detection_targets(image) == [study.path(image.prefix, k) for k in ("mask", "csv", "qc", "sidecar")]
    write_json(record, {"Status": "failed", "Options": study.options(), "Model": {"Path": study.model_file(image)}})
    model_time = os.path.getmtime(study.model_file(image))
    os.utime(image.path, (model_time - 10, model_time - 10))
    os.utime(record, (model_time + 10, model_time + 10))
    assert study.detection_targets(image) == [record]
    other = Study(study_config(tmp_path, ctype="dp1"), "/nonexistent-repo")
    assert other.detection_targets(other.images[0]) != [record], "other options try the image again"
    os.utime(image.path, (model_time + 20, model_time + 20))
    assert study.detection_targets(image) != [record], "an image newer than its failure is tried again"
    os.utime(image.path, (model_time - 10, model_time - 10))
    os.utime(record, (model_time - 5, model_time - 5))
    assert study.detection_targets(image) != [record], "a model newer than the failure is tried again"


# Measured with workflow/measure_resources.py (README, Running a study):
# (voxels, pixel area mm^2, wall s, peak MB), one thread, machine shared.
DETECT_MEASURED = [(184_320, 1, 0.77, 71), (1_536_000, 1, 4.77, 80), (10_240_000, 0.25, 12.34, 192),
                   (52_428_800, 0.25, 61.05, 756), (369_660, 9, 6.48, 71)]
TRAIN_MEASURED = [([6_144_000] * 4, 1, 55.93, 1144), ([24_576_000] * 4, 0.25, 70.21, 1161)]
TRAIN_OPTIONS = ["-incr=10", "-hogbs=4", "-hogcs=2", "-hogbstr=4"]


@pytest.mark.parametrize("voxels, area, wall, peak", DETECT_MEASURED)
def test_detection_asks_for_more_than_it_was_measured_to_take(voxels, area, wall, peak):
    assert resources.detect_mem_mb(voxels) >= 1.3 * peak
    assert resources.detect_runtime_min(voxels, area, 1.0) * 60 >= 3 * wall


@pytest.mark.parametrize("voxels, area, wall, peak", TRAIN_MEASURED)
def test_training_asks_for_more_than_it_was_measured_to_take(voxels, area, wall, peak):
    areas = [v / 4 * area for v in voxels]  # four pairs, the sum over them given as one
    assert resources.train_mem_mb(areas, TRAIN_OPTIONS) >= 1.3 * peak
    assert resources.train_runtime_min(areas, TRAIN_OPTIONS) * 60 >= 3 * wall


def test_training_memory_follows_the_options():
    areas = [6_144_000]
    base = resources.train_floats(areas, TRAIN_OPTIONS)
    assert base == pytest.approx(6_144_000 / 100 * 2304)
    assert resources.train_floats(areas, TRAIN_OPTIONS + ["-incr=5"]) == pytest.approx(4 * base)
    assert resources.train_floats(areas, TRAIN_OPTIONS + ["-ps0=0.5", "-ps1=0.5"]) == pytest.approx(4 * base)
    # the training tool's defaults: window 32, block 8, stride 8, cell 4, 9 bins: 4 x 4 blocks of 4 cells
    assert resources.train_floats(areas, []) == pytest.approx(6_144_000 / 2500 * 16 * 4 * 9)


def test_model_pixel_area_is_read_from_the_model(tmp_path):
    model = tmp_path / "m.yml"
    model.write_text("%YAML:1.0\n---\nHOG:\n   winSize: [ 32, 32 ]\nps0: 5.0000000000000000e-01\nps1: 0.8\n")
    assert resources.model_pixel_area(str(model)) == pytest.approx(0.4)
    assert resources.model_pixel_area(str(tmp_path / "missing.yml")) == 1.0
    # The bundled model's own pixel size, read here from its text.
    text = open(MODEL + ".yml").read()
    ps = [float(re.search(rf"^{k}: (\S+)$", text, re.M).group(1)) for k in ("ps0", "ps1")]
    assert resources.model_pixel_area(MODEL + ".yml") == pytest.approx(ps[0] * ps[1])


@pytest.mark.parametrize("suffixes, masks, result", [
    ([], ["sub-01_T2w"], ["T2w"]),
    ([], ["sub-01_T2w", "sub-01_FLAIR"], ["FLAIR", "T2w"]),  # a suffix without a model can be trained
    (["T2w"], ["sub-01_T2w", "sub-01_T1w"], ["T2w"]),
    (["T2w", "T1w"], ["sub-01_T2w"], "no T1w image of the dataset has a cord mask under {labels} "
                                     "(sub-*/[ses-*/]anat/<image name>_label-SC_seg.nii.gz)"),
    ([], [], "no image of the dataset has a cord mask under {labels} "
             "(sub-*/[ses-*/]anat/<image name>_label-SC_seg.nii.gz)"),
])
def test_training_takes_the_suffixes_that_have_masks(tmp_path, suffixes, masks, result):
    tree(tmp_path, [f"sub-01/anat/sub-01_{s}.nii.gz" for s in ("T1w", "T2w", "FLAIR")])
    labels = tmp_path / "derivatives" / "labels"
    tree(labels, [f"sub-01/anat/{m}_label-SC_seg.nii.gz" for m in masks])
    study = Study(study_config(tmp_path, train_suffixes=suffixes), "/nonexistent-repo")
    if isinstance(result, str):
        with pytest.raises(StudyError) as e:
            study.trainable_suffixes()
        assert str(e.value) == result.format(labels=labels)
    else:
        assert study.trainable_suffixes() == result
