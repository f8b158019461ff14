#!/usr/bin/env bash
# Reproduces a bundled model from its training recipe: builds the two
# programs it needs, writes the recipe's phantoms into a temporary directory
# and trains zevra_train_svm on them and on the recipe's own volumes in list
# mode with the recipe's options. Phantoms and training are deterministic, so
# the same recipe gives the same model bytes.
#
# A recipe holds one entry per line ('#' starts a comment):
#   options: zevra_train_svm options (list mode is added here)
#   phantom: zevra_phantom options of one training volume and its cord mask
#   random:  FIRST-LAST [OPTIONS], randomised volumes (zevra_phantom
#            -randomise) of seeds FIRST to LAST, each with OPTIONS
#   volume:  IMAGE MASK, a volume of the source tree and its cord mask
#
# Usage: scripts/train-model.sh [RECIPE [OUTROOT]]
#   RECIPE defaults to models/default.train, OUTROOT to the recipe's name
#   without .train (the model file is OUTROOT.yml).
set -euo pipefail
cd "$(dirname "$0")/.."
recipe=${1:-models/default.train}
outroot=${2:-${recipe%.train}}
[ -f "$recipe" ] || { echo "Error: recipe $recipe cannot be read"; exit 1; }

scripts/build.sh zevra_phantom zevra_train_svm >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

options=()
n=0

# Writes one phantom and adds it to the lists: $1 is what the log calls it,
# the rest are zevra_phantom's options.
phantom() {
  local what=$1
  shift
  if ! build/bin/zevra_phantom "$@" "$work/image$n.nii.gz" "$work/mask$n.nii.gz" \
    >"$work/phantom.log" 2>&1; then
    echo "Error: $recipe: $what $*: $(tail -n 1 "$work/phantom.log")"
    exit 1
  fi
  echo "$what $n: $*"
  echo "$work/image$n.nii.gz" >>"$work/images.txt"
  echo "$work/mask$n.nii.gz" >>"$work/masks.txt"
  n=$((n + 1))
}

while IFS= read -r line || [ -n "$line" ]; do
  line=${line%%#*}
  [ -z "${line//[[:space:]]/}" ] && continue
  key=${line%%:*}
  read -r -a values <<<"${line#*:}"
  case $key in
    options) options+=("${values[@]}") ;;
    phantom) phantom phantom "${values[@]}" ;;
    random)
      if [[ ! ${values[0]:-} =~ ^([0-9]+)-([0-9]+)$ ]] ||
        ((BASH_REMATCH[1] > BASH_REMATCH[2])); then
        echo "Error: $recipe: random needs seeds FIRST-LAST, got '${values[0]:-}'"
        exit 1
      fi
      first=${BASH_REMATCH[1]} last=${BASH_REMATCH[2]}
      for ((seed = first; seed <= last; seed++)); do
        phantom random -randomise -seed=$seed "${values[@]:1}"
      done
      ;;
    volume)
      if [ ${#values[@]} -ne 2 ] || [ ! -f "${values[0]}" ] || [ ! -f "${values[1]}" ]; then
        echo "Error: $recipe: volume needs an image and a mask of the source tree: ${values[*]}"
        exit 1
      fi
      echo "volume $n: ${values[*]}"
      echo "$PWD/${values[0]}" >>"$work/images.txt"
      echo "$PWD/${values[1]}" >>"$work/masks.txt"
      n=$((n + 1))
      ;;
    *)
      echo "Error: $recipe: unknown key '$key'"
      exit 1
      ;;
  esac
done <"$recipe"

echo "training on $n volumes with: ${options[*]}"
start=$(date +%s%N)
if ! build/bin/zevra_train_svm "${options[@]}" -list=true "$outroot" \
  "$work/images.txt" "$work/masks.txt" >"$work/train.log"; then
  echo "Error: training failed ($(tail -n 1 "$work/train.log")), $outroot.yml left as it was"
  exit 1
fi
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
printf 'wrote %s.yml (%s bytes), training took %d.%01d s\n' "$outroot" \
  "$(stat -c %s "$outroot.yml")" $((elapsed_ms / 1000)) $((elapsed_ms % 1000 / 100))
