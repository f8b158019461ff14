"""Finding the anatomical images of a BIDS dataset and naming what is derived
from them.

An image is sub-<label>/[ses-<label>/]anat/sub-<label>[_ses-<label>][_<key>-<value>...]_<suffix>.nii[.gz].
Every other file of an anat folder that looks like an image but cannot be one
is returned as skipped, with the reason.
"""
import os
import re
from dataclasses import dataclass

import nibabel as nib
import numpy as np

from . import StudyError

IMAGE_EXTENSIONS = (".nii.gz", ".nii")
# Files BIDS keeps beside its images; they are neither images nor mistakes.
METADATA_EXTENSIONS = (".json", ".tsv", ".bval", ".bvec")

_LABEL = r"[a-zA-Z0-9]+"
_NAME = re.compile(
    rf"^sub-(?P<sub>{_LABEL})(?:_ses-(?P<ses>{_LABEL}))?(?:_{_LABEL}-{_LABEL})*_(?P<suffix>{_LABEL})$"
)
NAME_RULE = "sub-<label>[_ses-<label>][_<key>-<value>...]_<suffix>"


@dataclass
class Image:
    path: str  # as found, under the dataset root
    rel: str  # relative to the dataset root, '/'-separated
    subject: str
    session: str  # "" without sessions
    suffix: str
    stem: str  # the file name without extension
    voxels: int  # of one time point
    inplane_mm2: float  # pixel area of an axial slice

    @property
    def prefix(self):
        """Relative path of every derivative of this image, without its ending."""
        return f"{os.path.dirname(self.rel)}/{self.stem}"


@dataclass
class Skipped:
    rel: str
    reason: str


def derivative(prefix, kind):
    """Name of one derivative of an image, relative to the output root."""
    endings = {
        "mask": "_label-centerline_mask.nii.gz",
        "sidecar": "_label-centerline_mask.json",
        "csv": "_centerline.csv",
        "qc": "_qc.png",
    }
    if kind in endings:
        return prefix + endings[kind]
    if kind == "log":
        return f"logs/{prefix}_detect.log"
    if kind == "failure":
        return f"logs/{prefix}_failure.json"
    raise ValueError(f"unknown derivative {kind}")


def strip_image_extension(name):
    for ext in IMAGE_EXTENSIONS:
        if name.endswith(ext):
            return name[: -len(ext)]
    return None


def read_geometry(path):
    """Voxel count of one time point and the in-plane pixel area of its axial
    slices (the slice axis is the file axis closest to superior-inferior), from
    the header alone."""
    try:
        img = nib.load(path)
        shape = img.shape
        zooms = img.header.get_zooms()
        codes = nib.aff2axcodes(img.affine)
    except Exception as e:  # nibabel reports damage through many exception types
        text = " ".join(str(e).split()) or type(e).__name__
        raise StudyError(f"not a readable NIfTI image: {text}") from None
    if len(shape) < 3:
        raise StudyError(f"a {len(shape)}-D image has no slices")
    voxels = int(np.prod([int(n) for n in shape[:3]], dtype=np.int64))
    slice_axis = next((i for i, c in enumerate(codes) if c in ("S", "I")), 2)
    inplane = [abs(float(zooms[i])) for i in range(3) if i != slice_axis]
    return voxels, inplane[0] * inplane[1]


def anat_folders(root):
    """(folder, subject label, session label) of every anat folder, sorted."""
    subjects = sorted(d for d in os.listdir(root) if d.startswith("sub-") and os.path.isdir(os.path.join(root, d)))
    if not subjects:
        raise StudyError(f"{root} holds no sub-* folder: not a BIDS dataset")
    for sub in subjects:
        sub_dir = os.path.join(root, sub)
        if os.path.isdir(os.path.join(sub_dir, "anat")):
            yield os.path.join(sub_dir, "anat"), sub[4:], ""
        for ses in sorted(d for d in os.listdir(sub_dir) if d.startswith("ses-")):
            anat = os.path.join(sub_dir, ses, "anat")
            if os.path.isdir(anat):
                yield anat, sub[4:], ses[4:]


def _check_name(name, subject, session):
    """The (stem, suffix) of a file name of an anat folder, or a StudyError why it is no image."""
    stem = strip_image_extension(name)
    if stem is None:
        raise StudyError("not a NIfTI image (.nii or .nii.gz)")
    m = _NAME.match(stem)
    if not m:
        raise StudyError(f"the name does not follow BIDS ({NAME_RULE})")
    if m.group("sub") != subject:
        raise StudyError(f"subject {m.group('sub')} in the name, sub-{subject} in the folder")
    if (m.group("ses") or "") != session:
        found = f"session {m.group('ses')}" if m.group("ses") else "no session"
        expected = f"ses-{session}" if session else "no session folder"
        raise StudyError(f"{found} in the name, {expected} in the folder")
    return stem, m.group("suffix")


def find_images(root):
    """Every image of the dataset at root, and every other file of its anat
    folders that is no image, with the reason."""
    if not os.path.isdir(root):
        raise StudyError(f"the BIDS dataset {root} is not a folder")
    images, skipped, stems = [], [], set()
    for folder, subject, session in anat_folders(root):
        try:
            names = sorted(os.listdir(folder))
        except OSError as e:
            skipped.append(Skipped(os.path.relpath(folder, root), f"cannot read the folder: {e.strerror}"))
            continue
        for name in names:
            if name.startswith(".") or name.endswith(METADATA_EXTENSIONS):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            try:
                stem, suffix = _check_name(name, subject, session)
                if stem in stems:
                    raise StudyError(f"another image of the folder is also named {stem}")
                if not os.path.isfile(path):
                    raise StudyError("not a regular file (a folder, or a link whose target is missing)")
                voxels, inplane = read_geometry(path)
            except StudyError as e:
                skipped.append(Skipped(rel, str(e)))
                continue
            stems.add(stem)
            images.append(Image(path, rel, subject, session, suffix, stem, voxels, inplane))
    return images, skipped
