# Sourced by the set-up scripts: cmsisdsp_sources prints the folder of the CMSIS-DSP sources the
# build compiles, after fetching them if needed. They are the pinned source distribution of the
# `cmsisdsp` package, kept in a cache outside the checkout (CORVANE_CACHE, default
# ~/.cache/corvane) and never committed; the archive is verified against its sha256 before it is
# unpacked, and a mismatch stops the set-up.
CMSISDSP_VERSION=1.10.3
CMSISDSP_SHA256=307d32298faa7c58db912851027fce35f886fec7eb1a27c4b309ce1a97f47519

cmsisdsp_sources() {
  local cache=${CORVANE_CACHE:-$HOME/.cache/corvane}
  local dir=$cache/cmsisdsp-$CMSISDSP_VERSION
  local archive=$cache/cmsisdsp-$CMSISDSP_VERSION.tar.gz
  local actual unpacking
  if [ ! -f "$dir/Include/arm_math.h" ]; then
    mkdir -p "$cache"
    if [ ! -f "$archive" ]; then
      echo "== fetching the CMSIS-DSP $CMSISDSP_VERSION sources into $cache" >&2
      # Only this package's sdist: --no-binary :all: would build numpy and cmake from source too.
      "${PYTHON:-python3}" -m pip download -q "cmsisdsp==$CMSISDSP_VERSION" --no-deps --no-binary cmsisdsp \
        -d "$cache" >&2 || return 1
    fi
    actual=$(sha256sum "$archive" | cut -d' ' -f1)
    if [ "$actual" != "$CMSISDSP_SHA256" ]; then
      echo "CMSIS-DSP: $archive has sha256 $actual, expected $CMSISDSP_SHA256;" \
           "refusing to unpack it (delete the file to fetch it again)" >&2
      return 1
    fi
    # Unpacked beside and moved into place, so an interrupted run leaves no half folder behind.
    unpacking=$(mktemp -d "$cache/unpacking.XXXXXX")
    tar -xzf "$archive" -C "$unpacking" || { rm -rf "$unpacking"; return 1; }
    rm -rf "$dir"
    mv "$unpacking/cmsisdsp-$CMSISDSP_VERSION" "$dir"
    rm -rf "$unpacking"
  fi
  echo "$dir"
}
