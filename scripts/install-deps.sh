#!/usr/bin/env bash
# Installs the Debian packages zevra needs to build, test, fuzz and benchmark.
# Idempotent: only missing packages are installed, and the package index is
# refreshed at most once per run, only when something has to be installed.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  libopencv-dev libnifti2-dev zlib1g-dev libdeflate-dev libyaml-dev
  libgtest-dev googletest libbenchmark-dev
  python3 python3-nibabel python3-numpy
  python3-dev python3-pybind11 pybind11-dev python3-pytest python3-venv python3-setuptools
  python3-pip clang-format git
  # the study workflow (workflow/), its report and its tests
  snakemake python3-pil python3-pytest time
  slurm-wlm munge
  chromium chromium-driver python3-selenium
  # sanitizer builds and fuzzing (scripts/build-asan.sh, scripts/fuzz.sh)
  clang libclang-rt-14-dev libomp-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "install-deps: done"
