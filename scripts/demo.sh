#!/usr/bin/env bash
# The main job end to end: sets up, builds the three programs it needs, makes a
# phantom neck the bundled model never saw, finds its cord centerline with the
# bundled model and compares it with the phantom's cord mask.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh zevra_phantom zevra_detect zevra_eval >/dev/null
out=demo-output
mkdir -p "$out"
bin=build/bin
# The model's training phantoms use seeds 101 to 308 and 10001 to 10300
# (models/default.train).
seed=42

echo "== 1. A synthetic T2-like neck volume and its cord mask"
$bin/zevra_phantom -seed=$seed "$out/neck.nii.gz" "$out/neck_cord.nii.gz"

echo
echo "== 2. The cord centerline, with the bundled model and the distance-transform method"
$bin/zevra_detect -ctype=dpdt -world -qc="$out/neck_qc.png" models/default "$out/neck.nii.gz" \
  "$out/neck"

echo
echo "== 3. The centerline against the cord mask"
$bin/zevra_eval -csv="$out/neck_eval.csv" "$out/neck_ctr.csv" "$out/neck_cord.nii.gz"

cat <<TEXT

What the numbers mean: zevra_detect reported how long scoring the volume and
finding the path took. zevra_eval compared the detected point of every axial
slice (refined between voxel centres from the responses around it, as the
scanner-coordinate table holds it) with the centre of the cord mask in that
slice: "inside" is the share of slices whose point falls inside the cord (about
7 to 13 mm across), "mean", "median", "p95" and "max" are the distances in mm.

Outputs in $out/:
  neck.nii.gz, neck_cord.nii.gz   the phantom and its cord mask
  neck_qc.png                     a picture to judge the result: sagittal and coronal
                                  views along the centerline (red), axial thumbnails
  neck_ctr.txt                    the centerline: row, column, response per slice
  neck_ctr.csv                    the same points in scanner coordinates (mm), also refined
  neck_ctr.hdr / .img             the centerline as a label volume (1 on the path)
  neck_svm.hdr / .img             the detector's response, one score per voxel
  neck_eval.csv                   the comparison, slice by slice
TEXT
