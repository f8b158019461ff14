#!/usr/bin/env bash
# Reproduces the bundled model models/default.yml from its recipe,
# models/default.train: builds the two programs it needs, generates the
# recipe's phantoms into a temporary directory and trains zevra_train_svm on
# them in list mode with the recipe's options. Phantoms and training are
# deterministic, so the same recipe gives the same model bytes.
#
# Usage: scripts/train-default-model.sh [OUTROOT]   (default models/default,
# the model file is OUTROOT.yml)
set -euo pipefail
cd "$(dirname "$0")/.."
recipe=models/default.train
outroot=${1:-models/default}

scripts/build.sh zevra_phantom zevra_train_svm >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

options=()
n=0
while IFS= read -r line || [ -n "$line" ]; do
  line=${line%%#*}
  [ -z "${line//[[:space:]]/}" ] && continue
  key=${line%%:*}
  read -r -a values <<<"${line#*:}"
  case $key in
    options) options+=("${values[@]}") ;;
    phantom)
      if ! build/bin/zevra_phantom "${values[@]}" "$work/image$n.nii.gz" "$work/mask$n.nii.gz" \
        >"$work/phantom.log" 2>&1; then
        echo "Error: $recipe: phantom ${values[*]}: $(tail -n 1 "$work/phantom.log")"
        exit 1
      fi
      echo "phantom $n: ${values[*]}"
      echo "$work/image$n.nii.gz" >>"$work/images.txt"
      echo "$work/mask$n.nii.gz" >>"$work/masks.txt"
      n=$((n + 1))
      ;;
    *)
      echo "Error: $recipe: unknown key '$key'"
      exit 1
      ;;
  esac
done <"$recipe"

echo "training on $n phantoms with: ${options[*]}"
start=$(date +%s%N)
if ! build/bin/zevra_train_svm "${options[@]}" -list=true "$outroot" \
  "$work/images.txt" "$work/masks.txt" >"$work/train.log"; then
  echo "Error: training failed ($(tail -n 1 "$work/train.log")), $outroot.yml left as it was"
  exit 1
fi
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
printf 'wrote %s.yml (%s bytes), training took %d.%01d s\n' "$outroot" \
  "$(stat -c %s "$outroot.yml")" $((elapsed_ms / 1000)) $((elapsed_ms % 1000 / 100))
