#!/usr/bin/env bash
# A whole study end to end: builds the programs, writes a small BIDS dataset of
# phantoms (with the troubles of a real study: a sagittal image, a very noisy
# one, one without orientation, damaged and misnamed files), runs the study
# workflow on it on this machine and names the report.
#
# Usage: scripts/study-demo.sh [DIR] [CORES]   (default study-demo/, 2 cores)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-study-demo}
cores=${2:-2}
scripts/build.sh zevra_phantom zevra_detect zevra_train_svm >/dev/null
if [ -e "$dir" ] && [ -n "$(ls -A "$dir")" ]; then
  echo "Error: $dir exists and is not empty; give another folder" >&2
  exit 1
fi
# The Debian interpreter has snakemake, nibabel and PIL; another python3 may come first on PATH.
python=/usr/bin/python3
PYTHONPATH=workflow $python -m zevra_study.phantom_dataset "$dir"
status=0
$python -m snakemake -s workflow/Snakefile --cores "$cores" --keep-going --quiet \
  --config bids="$dir" || status=$?
cat <<TEXT

The derivatives are in $dir/derivatives/zevra/, the study report is
$dir/derivatives/zevra/report.html. Two images fail on purpose (no orientation,
data cut short), so the run ends with status $status; run the same command
again and nothing is redone.
TEXT
