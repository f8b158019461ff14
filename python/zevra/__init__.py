"""Spinal-cord centerline detection: one point per axial slice of a 3-D volume.

Volumes are numpy arrays indexed [column, row, slice] (i, j, k), as nibabel
gives them, or nibabel images; pixel sizes are (column, row, slice) spacings
in mm, as nibabel's ``header.get_zooms()``. Arrays are handed to the library
without copying when they are Fortran-ordered with a supported dtype
(nibabel's ``dataobj`` usually is). Errors are raised as ``zevra.Error`` with
the messages the command-line programs print.

    import nibabel as nib, zevra
    img = nib.load("neck.nii.gz")
    model = zevra.load_model("models/default")
    result = zevra.detect(model, img, method="dpdt")
    result.world   # one [x, y, z] point in mm per slice
"""

import numpy as np

from ._zevra import Error, Model, TrainingOptions, __version__, set_diagnostic_sink, silence
from . import _zevra

__all__ = [
    "Error",
    "Model",
    "Detection",
    "load_model",
    "score",
    "centerline",
    "detect",
    "train",
    "evaluate",
    "set_diagnostic_sink",
    "silence",
    "methods",
    "__version__",
]

# The centerline methods, as zevra_detect's -ctype names them.
methods = ("maxslice", "mmdist", "wmmdist", "dp1", "dpdt", "astar")

_SUPPORTED = tuple(np.dtype(t) for t in ("u1", "i1", "u2", "i2", "i4", "f4", "f8"))


def _volume(image, pixel_size=None):
    """The array [column, row, slice] of `image`, its pixel size and affine."""
    affine = None
    if hasattr(image, "dataobj") and hasattr(image, "header"):
        if pixel_size is None:
            pixel_size = tuple(float(z) for z in image.header.get_zooms()[:3])
        affine = np.asarray(image.affine, dtype=float)
        data = np.asanyarray(image.dataobj)
    else:
        data = np.asanyarray(image)
    if data.ndim == 4 and data.shape[3] == 1:
        data = data[..., 0]
    if data.ndim == 2:
        data = data[:, :, np.newaxis]
    if pixel_size is None:
        pixel_size = (1.0, 1.0, 1.0)
    pixel_size = tuple(float(p) for p in pixel_size)
    if len(pixel_size) == 2:
        pixel_size += (1.0,)
    if data.dtype == np.bool_:
        data = data.astype(np.uint8)
    elif data.dtype not in _SUPPORTED:
        data = data.astype(np.float64)
    return np.asfortranarray(data), pixel_size[:3], affine


def load_model(path):
    """The detector model `path` (a root name, or the .yml file itself)."""
    path = str(path)
    return Model.load(path[:-4] if path.endswith(".yml") else path)


def score(model, image, pixel_size=None):
    """The response volume (float32, [column, row, slice]) of `image`.

    The image is mapped to 0..255 as zevra_detect reads it; every slice is
    resampled to the model's training pixel size, so `pixel_size` matters
    (taken from the header of a nibabel image)."""
    data, ps, _ = _volume(image, pixel_size)
    return model.score(data, ps)


def centerline(response, method="maxslice", pixel_size=None, lambda_=1.0, niter=0, kbest=0,
               winz=0, keep_cost=False, maxstep=None, smooth=None):
    """One point per slice of a response volume by `method` (see `methods`).

    Returns (points, label, cost): points is an int array of one
    [column, row, slice] row per slice; label the uint8 volume with 1 at each
    point; cost dpdt's accumulated costs when `keep_cost`, else None.
    `maxstep` (dp1, astar) is zevra_detect's -maxstep, the largest in-plane
    move between neighbouring slices in mm; `smooth` (dp1, dpdt, astar) its
    -smooth, the smoothing weight in units of the responses' own scale,
    instead of `lambda_`."""
    data, ps, _ = _volume(response, pixel_size)
    points, label, cost, _, _ = _zevra.centerline(
        np.asfortranarray(data, dtype=np.float32), method, ps, lambda_, niter, kbest, winz,
        keep_cost, maxstep, smooth)
    return points, label, cost


def refine(model, image, response, points, pixel_size=None):
    """Moves `points` (found by `centerline` on `response`, the model's
    scores of `image`) as zevra_detect does when the model names a refining
    model: each to the voxel within the model's radius where the response
    plus the refining model's score is highest. Returns (points, label,
    refined) as `centerline` gives them; unchanged points (and their label
    and refined positions) for a model without a refining model."""
    data, ps, _ = _volume(image, pixel_size)
    return model.refine(data, ps, np.asfortranarray(response, dtype=np.float32), points)


def _to_world(points, affine):
    return (np.c_[points, np.ones(len(points))] @ affine.T)[:, :3]


class Detection:
    """What `detect` found: the response volume, the points (voxel indices
    [column, row, slice]), the label volume, their responses, the refined
    points (float [column, row, slice], as the -world CSV's row_refined and
    column_refined), the smoothing weight the method ran with (`lambda_`; 0
    for methods without one), the world coordinates (mm) of the points and
    of the refined points when the image has an affine, and the confidence
    figure (the share of slices whose point has a positive response)."""

    def __init__(self, response, points, label, affine, refined=None, lambda_=0.0):
        self.response = response
        self.points = points
        self.label = label
        self.refined = refined
        self.lambda_ = lambda_
        self.responses = response[points[:, 0], points[:, 1], points[:, 2]]
        self.confidence = float(np.mean(self.responses > 0)) if len(points) else 0.0
        self.world = None
        self.world_refined = None
        if affine is not None:
            self.world = _to_world(points, affine)
            if refined is not None:
                self.world_refined = _to_world(refined, affine)


def _axial(image):
    """A nibabel image reordered (axes permuted and reversed, no resampling)
    so that columns run right to left, rows anterior to posterior and slices
    inferior to superior: the frame of zevra_detect -axial."""
    import nibabel as nib

    current = nib.orientations.io_orientation(image.affine)
    wanted = nib.orientations.axcodes2ornt(("L", "P", "S"))
    return image.as_reoriented(nib.orientations.ornt_transform(current, wanted))


def detect(model, image, method="maxslice", pixel_size=None, axial=False, **options):
    """Scores `image` with `model` and finds its centerline by `method`
    (options as for `centerline`: lambda_, niter, kbest, winz, maxstep,
    smooth). A nibabel image gives world coordinates.
    With `axial`, or a model trained in the axial frame, a nibabel image is
    first reordered so that its slices are axial (as zevra_detect -axial);
    the points are then voxels of the reordered image."""
    if axial or model.axial_frame:
        if not hasattr(image, "affine"):
            raise Error("Error: reordering into the axial frame needs a nibabel image with an "
                        "orientation")
        image = _axial(image)
    data, ps, affine = _volume(image, pixel_size)
    response = model.score(data, ps)
    unknown = set(options) - {"lambda_", "niter", "kbest", "winz", "maxstep", "smooth"}
    if unknown:
        raise TypeError(f"unknown detection option {sorted(unknown)[0]}")
    points, label, _, refined, lambda_ = _zevra.centerline(
        response, method, ps, options.get("lambda_", 1.0), options.get("niter", 0),
        options.get("kbest", 0), options.get("winz", 0), False, options.get("maxstep"),
        options.get("smooth"))
    if model.refines:
        points, label, refined = model.refine(data, ps, response, points)
    return Detection(response, points, label, affine, refined, lambda_)


def train(images, masks, pixel_sizes=None, save=None, **options):
    """Trains a detector on image and mask volumes and returns it as a Model.

    `images` and `masks` are lists of file names, or of arrays / nibabel
    images (with `pixel_sizes`, one per pair, for plain arrays). Options are
    the fields of TrainingOptions (incr, svm_c, hogcs, lboost, ...), as
    zevra_train_svm's options. With `save` the model is written to
    save + ".yml"."""
    if len(images) != len(masks):
        raise Error(f"Error: {len(images)} images but {len(masks)} masks")
    settings = TrainingOptions()
    for name, value in options.items():
        if not hasattr(settings, name):
            raise TypeError(f"unknown training option {name}")
        setattr(settings, name, value)
    pairs = []
    for n, (image, mask) in enumerate(zip(images, masks)):
        if isinstance(image, str):
            pairs.append((image, str(mask)))
            continue
        given = pixel_sizes[n] if pixel_sizes is not None else None
        data, ps, _ = _volume(image, given)
        labels, _, _ = _volume(mask, ps)
        pairs.append((data, labels, ps))
    model = _zevra.train(settings, pairs)
    if save is not None:
        model.save(str(save))
    return model


def _world_csv(path):
    """True when `path` starts with the header of zevra_detect's -world CSV."""
    try:
        with open(path, "rb") as f:
            return f.read(len(_WORLD_HEADER)) == _WORLD_HEADER
    except OSError:
        return False


_WORLD_HEADER = b"slice,row,column,x_mm,y_mm,z_mm,response"


def evaluate(detected, reference, pixel_size=None):
    """Compares a centerline with a reference (a cord mask), as zevra_eval.

    `detected` is a _ctr.txt file, a -world _ctr.csv file (its refined
    points when it has them, placed by world coordinates as zevra_eval does)
    or an array of [column, row, ...] points, one per slice, whole voxels or
    refined positions such as Detection.refined; `reference` a file name, a
    nibabel image or an array (with `pixel_size`); a -world CSV needs the
    reference's orientation, so a file name. Returns the summary as a dict
    (mean, median, p95, max in mm, inside_percent, ...), with zevra_eval's
    line under "line"."""
    if not isinstance(detected, str):
        detected = np.asarray(detected)
    if isinstance(reference, str):
        return _zevra.evaluate(detected, reference, None)
    if isinstance(detected, str) and not detected.endswith(".txt") and _world_csv(detected):
        raise Error(f"Error: {detected} gives world coordinates; give the reference as a file "
                    "name, whose orientation places them")
    data, ps, _ = _volume(reference, pixel_size)
    return _zevra.evaluate(detected, data, ps)
