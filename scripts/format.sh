#!/usr/bin/env bash
# C++ formatting with clang-format and the root .clang-format.
#   scripts/format.sh          checks the lines changed between CORVANE_FORMAT_BASE (default HEAD~1)
#                              and the work tree; fails, showing the wanted change, if any is off
#   scripts/format.sh --all    reformats every tracked C++ file in place
# Without git, a repository or clang-format the check is skipped (it says so).
set -euo pipefail
cd "$(dirname "$0")/.."

CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
EXTENSIONS=cpp,hpp,h,cc,hh

skip() {
  echo "== format check skipped: $1"
  exit 0
}

command -v git >/dev/null 2>&1 || skip "git not found"
git rev-parse --is-inside-work-tree >/dev/null 2>&1 || skip "not a git work tree"
command -v "$CLANG_FORMAT" >/dev/null 2>&1 || skip "$CLANG_FORMAT not found (scripts/setup.sh installs it)"

if [ "${1:-}" = "--all" ]; then
  git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.cc' '*.hh' | xargs -0 -r "$CLANG_FORMAT" -i --style=file
  echo "== formatted $(git ls-files -- '*.cpp' '*.hpp' '*.h' '*.cc' '*.hh' | wc -l) files"
  exit 0
fi
if [ $# -gt 0 ]; then
  echo "usage: scripts/format.sh [--all]" >&2
  exit 2
fi

BASE=${CORVANE_FORMAT_BASE:-HEAD~1}
git rev-parse --verify --quiet "$BASE^{commit}" >/dev/null || skip "no commit $BASE to compare with"

# git clang-format ships with clang-format; it formats only the lines changed since BASE, so code
# that was never reformatted does not fail the check of a commit that did not touch it.
GIT_CLANG_FORMAT=$(command -v "git-${CLANG_FORMAT##*/}" || command -v git-clang-format || true)
[ -n "$GIT_CLANG_FORMAT" ] || skip "git-clang-format not found"

set +e
out=$("$GIT_CLANG_FORMAT" --binary "$(command -v "$CLANG_FORMAT")" --style=file --extensions "$EXTENSIONS" \
      --diff "$BASE" 2>&1)
rc=$?
set -e
case "$out" in
  "" | "no modified files to format" | "clang-format did not modify any files")
    echo "== format check passed (lines changed since $BASE)"
    exit 0 ;;
esac
if [ $rc -gt 1 ]; then
  echo "$out" >&2
  echo "== format check could not run" >&2
  exit $rc
fi
echo "$out"
echo "== format check failed: the changed lines above are not formatted; scripts/format.sh --all fixes them" >&2
exit 1
