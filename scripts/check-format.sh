#!/usr/bin/env bash
# Checks that the C++ lines changed since BASE are formatted as .clang-format
# says (clang-format 14): changed lines only, so files formatted before the
# rule came in are not reformatted wholesale.
#
# BASE: the first argument; otherwise the merge base with origin/main when
# that branch exists and HEAD is not on it, else the commit before HEAD (the
# last change on main, in CI). Uncommitted changes are checked too. A clone
# without that history checks nothing.
#
# Usage: scripts/check-format.sh [BASE]
set -euo pipefail
cd "$(dirname "$0")/.."

if ! git rev-parse --git-dir >/dev/null 2>&1; then
  echo "check-format: not a git clone, nothing to check"
  exit 0
fi
base=${1:-}
if [ -z "$base" ]; then
  if git rev-parse -q --verify origin/main >/dev/null &&
    ! git merge-base --is-ancestor HEAD origin/main; then
    base=$(git merge-base HEAD origin/main || true)
  fi
  if [ -z "$base" ] && git rev-parse -q --verify HEAD~1 >/dev/null; then
    base=HEAD~1
  fi
fi
if [ -z "$base" ] || ! git rev-parse -q --verify "$base^{commit}" >/dev/null; then
  echo "check-format: no base commit in this clone, nothing to check"
  exit 0
fi

if ! command -v git-clang-format-14 >/dev/null; then
  echo "check-format: git-clang-format-14 is missing (Debian package clang-format-14)"
  exit 1
fi
diff=$(git clang-format-14 --binary clang-format-14 --diff --extensions cpp,h "$base" || true)
case $diff in
"" | "no modified files to format" | "clang-format did not modify any files")
  echo "check-format: changed lines since $(git rev-parse --short "$base") are formatted"
  ;;
*)
  echo "$diff"
  echo "check-format: the lines above are not formatted as .clang-format says;" \
    "run: git clang-format $base"
  exit 1
  ;;
esac
