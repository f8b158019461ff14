#!/usr/bin/env bash
# Sets up, builds and runs zevra_detect on the bundled real CT's cord mask,
# taken as a ready response volume.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
out=demo-output
mkdir -p "$out"
build/bin/zevra_detect -world -qc="$out/ct_mask_qc.png" NONE tests/data/ct_abdomen/cord_mask.nii.gz \
    "$out/ct_mask"
echo
echo "Centerline points (row, column, response), one line per slice: $out/ct_mask_ctr.txt"
head -5 "$out/ct_mask_ctr.txt"
echo "Centerline label volume: $out/ct_mask_ctr.hdr / .img"
echo "Centerline in world coordinates (mm): $out/ct_mask_ctr.csv"
head -3 "$out/ct_mask_ctr.csv"
echo "Quality-control picture: $out/ct_mask_qc.png"
