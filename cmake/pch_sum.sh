#!/usr/bin/env bash
# pch_sum.sh SOURCE_DIR BUILD_DIR LAUNCHER COMPILER ARGUMENT...
# The compiler launcher of the targets that compile a precompiled header
# (cmake/precompiled_headers.cmake): runs the compile, and when it wrote a precompiled header (-o
# *.gch or *.pch), writes <header>.sum beside it, a digest of what the header is made of: the
# compiler, its arguments and the path and content of every file it read, with the source and build
# folders' paths left out. ccache (pch_external_checksum) keys the objects built on the header on
# that digest instead of on the header's bytes, which differ from one compile to the next (gcc's are
# not reproducible): another build tree of the same sources (the `pip install .` build beside
# build/) that compiled the header anew still finds those objects in the cache. Without the .sum (a
# failed compile, a digest that could not be made) ccache hashes the header itself, as before.
set -uo pipefail
source_dir=$1 build_dir=$2
shift 2
output= depfile= previous=
for argument in "$@"; do
  case "$previous" in
    -o) output=$argument ;;
    -MF) depfile=$argument ;;
  esac
  previous=$argument
done
case "$output" in
  *.gch | *.pch) ;;
  *) exec "$@" ;;
esac

sum=$output.sum
rm -f "$sum"
"$@" || exit
[ -n "$depfile" ] && [ -f "$depfile" ] || exit 0

# The folders' paths out of every line; the build folder first (it may lie in the source folder).
normalize() {
  sed -e "s|$build_dir|<build>|g" -e "s|$source_dir|<source>|g"
}
{
  echo "corvane precompiled header digest 1"
  # The compiler as ccache knows it by default: its size and modification time.
  compiler=$2
  stat -L -c '%s %Y' "$(command -v "$compiler")"
  # Its arguments but the names of what it writes (the launcher, ccache, is not one).
  skip=
  for argument in "${@:2}"; do
    if [ -n "$skip" ]; then skip=; continue; fi
    case "$argument" in
      -o | -MF | -MT | -MQ) skip=1; continue ;;
    esac
    printf '%s\n' "$argument"
  done | normalize
  # What it read (the dependency file's prerequisites, which ccache may have made relative to the
  # folder the compile runs in), with their contents' digests.
  sed -e 's/\\$//' -e '1s/^[^:]*: *//' "$depfile" | tr -s ' \t' '\n\n' | sed '/^$/d' |
    xargs -d '\n' realpath -ms -- | sort -u | xargs -d '\n' sha256sum | normalize
} >"$sum.tmp" 2>/dev/null && mv "$sum.tmp" "$sum" || rm -f "$sum.tmp" "$sum"
exit 0
