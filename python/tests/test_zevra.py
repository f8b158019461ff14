"""The Python module against the command-line programs on phantoms."""

import os
import subprocess
import sys
import threading
import time

import nibabel as nib
import numpy as np
import pytest

import zevra
from conftest import BIN_DIR, DEFAULT_MODEL, SOURCE_DIR, program


def ctr_points(path):
    """[column, row, slice] of every line of a _ctr.txt file."""
    rows = np.loadtxt(path, ndmin=2)
    return np.c_[rows[:, 1], rows[:, 0], np.arange(len(rows))].astype(int)


@pytest.fixture(scope="module")
def detected(phantom, tmp_path_factory):
    """zevra_detect's outputs for the phantom with the bundled model."""
    out = tmp_path_factory.mktemp("detect") / "neck"
    program("zevra_detect", "-world", "-ext=.nii", DEFAULT_MODEL, phantom[0], out)
    return str(out)


@pytest.fixture(autouse=True)
def quiet():
    zevra.silence()
    yield
    zevra.set_diagnostic_sink(None)


def test_scores_equal_the_programs(phantom, detected):
    model = zevra.load_model(DEFAULT_MODEL + ".yml")
    img = nib.load(phantom[0])
    response = zevra.score(model, img)
    expected = np.asanyarray(nib.load(detected + "_svm.nii").dataobj)
    assert response.dtype == np.float32 and response.shape == img.shape
    assert np.array_equal(response, expected)
    # A plain array with its pixel size gives the same, C-ordered or not.
    data = np.ascontiguousarray(np.asanyarray(img.dataobj))
    assert np.array_equal(zevra.score(model, data, img.header.get_zooms()), expected)


METHODS = [
    ("maxslice", {}, []),
    ("mmdist", {"niter": 2, "kbest": 3, "winz": 1}, ["-niter=2", "-kbest=3", "-winZ=1"]),
    ("wmmdist", {"niter": 2, "kbest": 3, "winz": 1}, ["-niter=2", "-kbest=3", "-winZ=1"]),
    ("dp1", {"lambda_": 0.5}, ["-lambda=0.5"]),
    ("dpdt", {"lambda_": 2}, ["-lambda=2"]),
    ("astar", {"lambda_": 0.5}, ["-lambda=0.5"]),
]


@pytest.mark.parametrize("method,options,flags", METHODS, ids=[m[0] for m in METHODS])
def test_centerlines_equal_the_programs(detected, tmp_path, method, options, flags):
    response_file = detected + "_svm.nii"
    out = tmp_path / "c"
    program("zevra_detect", f"-ctype={method}", *flags, "-svgdt", "NONE", response_file, out)
    response_img = nib.load(response_file)
    points, label, cost = zevra.centerline(response_img, method, keep_cost=True, **options)
    assert np.array_equal(points, ctr_points(str(out) + "_ctr.txt"))
    expected_label = np.asanyarray(nib.load(str(out) + "_ctr.hdr").dataobj)
    assert np.array_equal(label, expected_label)
    if method == "dpdt":
        assert np.array_equal(cost, np.asanyarray(nib.load(str(out) + "_dt.hdr").dataobj))
    else:
        assert cost is None


def test_detect_gives_world_coordinates(phantom, detected):
    model = zevra.load_model(DEFAULT_MODEL)
    result = zevra.detect(model, nib.load(phantom[0]))
    csv = np.loadtxt(detected + "_ctr.csv", delimiter=",", skiprows=1, ndmin=2)
    assert np.array_equal(result.points, ctr_points(detected + "_ctr.txt"))
    assert np.allclose(result.world, csv[:, 3:6], atol=5e-4)
    assert np.allclose(result.responses, csv[:, 6], atol=5e-6)
    summary = zevra.evaluate(result.points, phantom[1])
    line = program("zevra_eval", detected + "_ctr.txt", phantom[1]).stdout
    assert summary["line"] + "\n" == line
    assert summary["compared"] == 10 and summary["inside_percent"] == 100.0


def test_training_equals_the_program(phantom, tmp_path):
    image, mask = phantom
    flags = ["-incr=20", "-lboost=1", "-fpthresh=-0.5"]
    program("zevra_train_svm", *flags, tmp_path / "cli", image, mask)
    expected = (tmp_path / "cli.yml").read_bytes()

    zevra.train([image], [mask], incr=20, lboost=1, fpthresh=-0.5, save=str(tmp_path / "files"))
    assert (tmp_path / "files.yml").read_bytes() == expected

    img, msk = nib.load(image), nib.load(mask)
    model = zevra.train([img], [msk], incr=20, lboost=1, fpthresh=-0.5)
    model.save(str(tmp_path / "arrays"))
    assert (tmp_path / "arrays.yml").read_bytes() == expected
    assert model.window == (32, 32)


def test_scoring_keeps_to_the_resource_limits(monkeypatch):
    model = zevra.load_model(DEFAULT_MODEL)
    image = np.zeros((64, 64, 4), np.uint8)
    monkeypatch.setenv("ZEVRA_MAX_WORK", "1000")
    with pytest.raises(zevra.Error, match=r"^Error: scoring this image takes about .* more than "
                                          r"the 1e\+03 allowed \(ZEVRA_MAX_WORK raises the limit\)$"):
        zevra.score(model, image, (1, 1, 3))
    monkeypatch.delenv("ZEVRA_MAX_WORK")
    monkeypatch.setenv("ZEVRA_MAX_MEMORY_MB", "0.001")
    with pytest.raises(zevra.Error, match=r"^Error: this run needs about .* \(ZEVRA_MAX_MEMORY_MB "
                                          r"raises the limit\)$"):
        zevra.score(model, image, (1, 1, 3))
    monkeypatch.delenv("ZEVRA_MAX_MEMORY_MB")
    assert zevra.score(model, image, (1, 1, 3)).shape == image.shape


def test_errors_raise_with_the_programs_messages(phantom, tmp_path):
    with pytest.raises(zevra.Error, match=r"^Error: classifier file /nonexistent/m.yml cannot be read$"):
        zevra.load_model("/nonexistent/m")
    flat = np.zeros((6, 5, 1), np.float32)
    with pytest.raises(zevra.Error, match=r"^unknown value for ctype dp$"):
        zevra.centerline(flat, "dp")
    with pytest.raises(zevra.Error, match=r"^Error: ctype dp1 needs at least 2 slices, the volume has 1$"):
        zevra.centerline(flat, "dp1")
    with pytest.raises(zevra.Error, match=r"^Error: ctype dpdt needs a positive lambda, got 0$"):
        zevra.centerline(np.zeros((6, 5, 3), np.float32), "dpdt", lambda_=0)
    with pytest.raises(ValueError, match="3 dimensions"):
        zevra.score(zevra.load_model(DEFAULT_MODEL), np.zeros((2, 2, 2, 2)), (1, 1, 1))
    empty = np.zeros((40, 40, 3), np.uint8)
    with pytest.raises(zevra.Error, match=r"^ERROR : need at least 1 positive and 1 negative"):
        zevra.train([empty + 1], [empty], pixel_sizes=[(1, 1, 3)])
    with pytest.raises(zevra.Error, match=r"^Error: hogcs is 0 and must be positive$"):
        zevra.train([phantom[0]], [phantom[1]], hogcs=0)
    with pytest.raises(zevra.Error, match="could not read header info for /nonexistent.nii"):
        zevra.train(["/nonexistent.nii"], [phantom[1]])
    with pytest.raises(TypeError, match="unknown training option"):
        zevra.train([phantom[0]], [phantom[1]], hog_cs=4)


def test_scoring_releases_the_gil(tmp_path):
    """A second Python thread keeps running while a volume is scored."""
    image = tmp_path / "big.nii.gz"
    # Large enough that scoring lasts well over the 50 ms the test needs.
    program("zevra_phantom", "-size=256x256x120", "-slice=1.5", image, tmp_path / "mask.nii.gz")
    model = zevra.load_model(DEFAULT_MODEL)
    img = nib.load(str(image))
    data, zooms = np.asanyarray(img.dataobj), img.header.get_zooms()
    ticks, done = [], threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    worker = threading.Thread(target=tick)
    worker.start()
    try:
        time.sleep(0.05)
        start = time.perf_counter()
        zevra.score(model, data, zooms)
        end = time.perf_counter()
    finally:
        done.set()
        worker.join()
    during = [t for t in ticks if start < t < end]
    # Held for the whole call, the GIL would let the thread tick at most once.
    assert end - start > 0.05
    assert len(during) >= 10, f"{len(during)} ticks in {end - start:.3f} s of scoring"


def test_diagnostics_can_be_captured():
    lines = []
    zevra.set_diagnostic_sink(lambda channel, text: lines.append((channel, text)))
    empty = np.zeros((40, 40, 3), np.uint8)
    with pytest.raises(zevra.Error):
        zevra.train([empty + 1], [empty], pixel_sizes=[(1, 1, 3)])
    assert ("info", "winSize: [32 x 32]\n") in lines
    assert any(c == "trace" and t.startswith("dbg : src/TrainingSession.cpp") for c, t in lines)


def test_installs_into_a_virtual_environment(tmp_path):
    """pip builds and installs the module offline into a venv, reusing the
    configured build tree."""
    build_dir = os.path.dirname(BIN_DIR)
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                   check=True)
    env = dict(os.environ, ZEVRA_BUILD_DIR=build_dir)
    env.pop("PYTHONPATH", None)
    subprocess.run([str(venv / "bin" / "pip"), "install", "--no-build-isolation", "--no-index",
                    "--no-deps", "-q", SOURCE_DIR], check=True, env=env, capture_output=True)
    check = subprocess.run(
        [str(venv / "bin" / "python"), "-c",
         "import zevra; print(zevra.__version__, zevra.__file__)"],
        check=True, env=env, capture_output=True, text=True, cwd=tmp_path)
    version, where = check.stdout.split()
    assert version == zevra.__version__
    assert where.startswith(str(venv))


def test_axial_detection_matches_the_program(phantom, tmp_path):
    """A volume stored as sagittal slices, reordered as zevra_detect -axial does."""
    img = nib.load(phantom[0])
    current = nib.orientations.io_orientation(img.affine)
    sagittal = img.as_reoriented(
        nib.orientations.ornt_transform(current, nib.orientations.axcodes2ornt(("P", "I", "R"))))
    stored = tmp_path / "sagittal.nii.gz"
    nib.save(sagittal, str(stored))
    out = tmp_path / "s"
    program("zevra_detect", "-axial", "-world", DEFAULT_MODEL, stored, out)
    found = zevra.detect(zevra.load_model(DEFAULT_MODEL), nib.load(str(stored)), axial=True)
    csv = np.loadtxt(str(out) + "_ctr.csv", delimiter=",", skiprows=1, ndmin=2)
    assert np.allclose(found.world, csv[:, 3:6], atol=5e-4)
    assert np.allclose(found.responses, csv[:, 6], atol=5e-6)
    with pytest.raises(zevra.Error, match="needs a nibabel image"):
        zevra.detect(zevra.load_model(DEFAULT_MODEL), np.asanyarray(img.dataobj), axial=True)


def test_refined_points_and_path_options_equal_the_program(phantom, tmp_path):
    """Refined points, -maxstep and -smooth as zevra_detect writes them."""
    model = zevra.load_model(DEFAULT_MODEL)
    img = nib.load(phantom[0])
    for method, options, flags in [("dp1", {"maxstep": 1.5}, ["-maxstep=1.5"]),
                                   ("astar", {"maxstep": 8}, ["-maxstep=8"]),
                                   ("dpdt", {"smooth": 0.3}, ["-smooth=0.3"])]:
        out = tmp_path / method
        program("zevra_detect", f"-ctype={method}", *flags, "-world", DEFAULT_MODEL, phantom[0],
                out)
        found = zevra.detect(model, img, method=method, **options)
        csv = np.genfromtxt(str(out) + "_ctr.csv", delimiter=",", names=True, ndmin=1)
        assert np.array_equal(found.points, ctr_points(str(out) + "_ctr.txt"))
        refined = np.c_[csv["column_refined"], csv["row_refined"], csv["slice"]]
        assert np.allclose(found.refined, refined, atol=5e-4)
        world = np.c_[csv["x_refined_mm"], csv["y_refined_mm"], csv["z_refined_mm"]]
        assert np.allclose(found.world_refined, world, atol=5e-4)
        # Refined points stay within half a pixel of the voxels.
        assert np.all(np.abs(found.refined - found.points) <= 0.5)
        points, _, _ = zevra.centerline(found.response, method, img.header.get_zooms(),
                                        **options)
        # The bundled model names a refining model, which moves the points.
        assert model.refines
        points, label, refined = zevra.refine(model, img, found.response, points)
        assert np.array_equal(points, found.points)
        assert np.array_equal(label, found.label)
        assert np.array_equal(refined, found.refined)
        # A model without a refining model keeps the points.
        ct = zevra.load_model(os.path.join(SOURCE_DIR, "models", "ct"))
        assert not ct.refines
        kept, _, kept_refined = zevra.refine(ct, img, found.response, points)
        assert np.array_equal(kept, points)
        assert np.all(np.abs(kept_refined - kept) <= 0.5)
        # zevra_eval reads the CSV's refined points; evaluate takes them as an array.
        line = program("zevra_eval", str(out) + "_ctr.csv", phantom[1]).stdout
        assert zevra.evaluate(str(out) + "_ctr.csv", phantom[1])["line"] + "\n" == line
        # The array holds the refined points unrounded, the CSV to 0.001 voxel:
        # the figures agree to that, not always to the last printed digit.
        from_csv = zevra.evaluate(str(out) + "_ctr.csv", phantom[1])
        from_array = zevra.evaluate(found.refined, phantom[1])
        for key in ("mean", "median", "p95", "max", "inside_percent"):
            assert from_array[key] == pytest.approx(from_csv[key], abs=2e-3), key
        with pytest.raises(zevra.Error, match="give the reference as a file name"):
            zevra.evaluate(str(out) + "_ctr.csv", nib.load(phantom[1]))
    smoothed = zevra.detect(model, img, method="dpdt", smooth=0.3)
    assert smoothed.lambda_ > 0 and smoothed.lambda_ != 1.0
    assert zevra.detect(model, img, method="dpdt").lambda_ == 1.0
    with pytest.raises(TypeError, match="unknown detection option"):
        zevra.detect(model, img, method="dp1", max_step=2)
    with pytest.raises(zevra.Error, match=r"^Error: -maxstep must be a positive length in mm"):
        zevra.centerline(found.response, "dp1", img.header.get_zooms(), maxstep=0)


def test_clipped_path_warning_reaches_the_sink():
    """A ridge moving 3 pixels a slice under a limit of 1 mm at 1 mm pixels:
    the path stays at the limit, one warning line naming the option; under
    a limit of 4 mm it follows the ridge without a warning."""
    column = np.arange(40)[:, None, None]
    centre = 5 + 3 * np.arange(8)[None, None, :]
    response = np.asfortranarray(
        np.broadcast_to(2 - 0.2 * np.abs(column - centre), (40, 30, 8)).astype(np.float32))
    lines = []
    zevra.set_diagnostic_sink(lambda channel, text: lines.append((channel, text)))
    for method in ("dp1", "astar"):
        lines.clear()
        points, _, _ = zevra.centerline(response, method, (1, 1, 3), lambda_=0.01, maxstep=1)
        assert list(np.diff(points[:, 0])) == [1] * 7
        warnings = [t for c, t in lines if c == "warning"]
        assert len(warnings) == 1 and "-maxstep=MM" in warnings[0], lines
        lines.clear()
        points, _, _ = zevra.centerline(response, method, (1, 1, 3), lambda_=0.01, maxstep=4)
        assert list(points[:, 0]) == list(centre.ravel())
        assert not [t for c, t in lines if c == "warning"], lines


def test_training_options_for_the_cord_centre_equal_the_program(phantom, tmp_path):
    image, mask = phantom
    flags = ["-incr=20", "-lboost=1", "-fpthresh=-0.5", "-fpmargin=3", "-poscentre=mass",
             "-nearneg=4"]
    program("zevra_train_svm", *flags, tmp_path / "cli", image, mask)
    zevra.train([image], [mask], incr=20, lboost=1, fpthresh=-0.5, fpmargin=3, poscentre="mass",
                nearneg=4, save=str(tmp_path / "py"))
    assert (tmp_path / "py.yml").read_bytes() == (tmp_path / "cli.yml").read_bytes()
    default = tmp_path / "default"
    zevra.train([image], [mask], incr=20, lboost=1, fpthresh=-0.5, save=str(default))
    assert (tmp_path / "py.yml").read_bytes() != (tmp_path / "default.yml").read_bytes()
    with pytest.raises(zevra.Error, match=r"^Error: poscentre is middle and must be box or mass$"):
        zevra.train([image], [mask], poscentre="middle")


def test_refine_refuses_points_outside_their_slices(phantom):
    """Points off the slice, or naming another slice, are a ValueError before
    anything is drawn; the module stays usable."""
    img = nib.load(phantom[0])
    model = zevra.load_model(DEFAULT_MODEL)
    found = zevra.detect(model, img, method="maxslice")
    columns, rows, slices = found.response.shape
    for z, bad, message in ((0, [10**6, 0, 0], "lies outside the slice"),
                            (2, [-3, 5, 2], "lies outside the slice"),
                            (1, [0, rows, 1], "lies outside the slice"),
                            (1, [0, 0, 4], "names slice 4, not slice 1")):
        points = found.points.copy()
        points[z] = bad
        with pytest.raises(ValueError, match=message):
            zevra.refine(model, img, found.response, points)
    path, _, _ = zevra.centerline(found.response, "maxslice", img.header.get_zooms())
    points, _, _ = zevra.refine(model, img, found.response, path)
    assert np.array_equal(points, found.points)
