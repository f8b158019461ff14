"""A small BIDS dataset of synthetic neck volumes for trying and testing the
study workflow, with the troubles a real study has.

  python3 -m zevra_study.phantom_dataset [--bin build/bin] [--size 96x96x20] DIR

Writes 14 image files: 12 images the workflow processes (T2w and T1w; four
subjects without sessions, two with; one stored sagittally; one very noisy,
which the bundled model finds with low confidence; one without orientation,
which zevra_detect refuses), one whose data is cut short (its header reads,
its voxels do not) and one that is no NIfTI file at all; plus a misnamed
image, and the cord masks of the good images under derivatives/labels.
"""
import argparse
import json
import os
import subprocess
import sys

import nibabel as nib

from . import StudyError

# (subject, session, entities, contrast, seed, troubles)
IMAGES = [
    ("01", "", "", "T2w", 201, ""),
    ("01", "", "", "T1w", 202, ""),
    ("02", "", "", "T2w", 203, "sagittal"),
    ("02", "", "", "T1w", 204, ""),
    ("03", "1", "", "T2w", 205, ""),
    ("03", "1", "", "T1w", 206, ""),
    ("03", "2", "", "T2w", 207, ""),
    ("03", "2", "", "T1w", 208, ""),
    ("04", "1", "", "T2w", 209, ""),
    ("04", "1", "", "T1w", 210, "no-orientation"),
    ("05", "", "acq-noisy", "T2w", 211, "noisy"),
    ("05", "", "run-1", "T1w", 212, ""),
    ("06", "", "", "T1w", 213, "truncated"),
    ("06", "", "", "T2w", 214, "not-nifti"),
]

# Storage order of the sagittal image: rows anterior to posterior, columns
# superior to inferior, slices right to left.
SAGITTAL = ("P", "I", "R")


def stem(subject, session, entities, suffix):
    parts = [f"sub-{subject}"] + ([f"ses-{session}"] if session else []) + ([entities] if entities else []) + [suffix]
    return "_".join(parts)


def anat_dir(root, subject, session):
    return os.path.join(root, f"sub-{subject}", *([f"ses-{session}"] if session else []), "anat")


def _phantom(program, seed, contrast, size, noise, image, mask):
    cmd = [program, f"-seed={seed}", f"-contrast={contrast}", f"-size={size}", f"-noise={noise}", image, mask]
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        raise StudyError(f"zevra_phantom failed: {(done.stdout + done.stderr).strip()}")


def _reorient(path, codes):
    img = nib.load(path)
    transform = nib.orientations.ornt_transform(
        nib.orientations.io_orientation(img.affine), nib.orientations.axcodes2ornt(codes))
    out = img.as_reoriented(transform)
    nib.save(nib.Nifti1Image(out.get_fdata().astype(img.get_data_dtype()), out.affine, out.header), path)


def _drop_orientation(path):
    img = nib.load(path)
    header = img.header.copy()
    header.set_qform(None, code=0)
    header.set_sform(None, code=0)
    nib.save(nib.Nifti1Image(img.get_fdata().astype(img.get_data_dtype()), None, header), path)


def _cut_short(path):
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data[: len(data) // 4])


def make(root, program, size):
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "dataset_description.json"), "w") as f:
        json.dump({"Name": "zevra phantom study", "BIDSVersion": "1.8.0", "DatasetType": "raw"}, f, indent=2)
    labels = os.path.join(root, "derivatives", "labels")
    for subject, session, entities, suffix, seed, trouble in IMAGES:
        name = stem(subject, session, entities, suffix)
        folder = anat_dir(root, subject, session)
        os.makedirs(folder, exist_ok=True)
        image = os.path.join(folder, name + ".nii.gz")
        if trouble == "not-nifti":
            with open(image, "w") as f:
                f.write("this is not an image\n")
            continue
        label_folder = anat_dir(labels, subject, session)
        os.makedirs(label_folder, exist_ok=True)
        mask = os.path.join(label_folder, f"{name}_label-SC_seg.nii.gz")
        contrast = "t1" if suffix == "T1w" else "t2"
        _phantom(program, seed, contrast, size, 0.5 if trouble == "noisy" else 0.05, image, mask)
        with open(os.path.join(folder, name + ".json"), "w") as f:
            json.dump({"Manufacturer": "zevra_phantom", "PhantomSeed": seed}, f)
        if trouble == "sagittal":
            _reorient(image, SAGITTAL)
            _reorient(mask, SAGITTAL)
        elif trouble:
            # The other troubled images keep no mask: they are not for training.
            os.unlink(mask)
            if trouble == "no-orientation":
                _drop_orientation(image)
            elif trouble == "truncated":
                _cut_short(image)
    # A file that is not named as BIDS asks, beside good images.
    misnamed = os.path.join(anat_dir(root, "01", ""), "sub01_T2w.nii.gz")
    with open(os.path.join(anat_dir(root, "01", ""), "sub-01_T2w.nii.gz"), "rb") as src, open(misnamed, "wb") as dst:
        dst.write(src.read())


def main(argv=None):
    p = argparse.ArgumentParser(prog="zevra_study.phantom_dataset", description=__doc__.split("\n\n")[0])
    p.add_argument("dir")
    p.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))
    p.add_argument("--size", default="96x96x20")
    args = p.parse_args(argv)
    if os.path.exists(args.dir) and os.listdir(args.dir):
        print(f"Error: {args.dir} exists and is not empty", file=sys.stderr)
        return 1
    try:
        make(args.dir, os.path.join(args.bin, "zevra_phantom"), args.size)
    except (StudyError, OSError) as e:
        print(f"Error: {e}", file=sys.stderr)
        return 1
    print(f"wrote the phantom study {args.dir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
