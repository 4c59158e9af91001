# Sourced by the set-up scripts: apt_install_missing PACKAGE... installs the Debian packages that
# are not installed yet (apt-get update first, only when something is missing).

# The compiler of the sanitizer tree (build-asan/) and the fuzz tree (build-fuzz/). clang 16: the
# code needs std::source_location, which clang 14's <source_location> support lacks.
CLANG_APT_PACKAGES=(clang-16 libclang-rt-16-dev)
CLANG_C=clang-16
CLANG_CXX=clang++-16
apt_install_missing() {
  local sudo="" missing=() p
  if [ "$(id -u)" != 0 ]; then sudo=sudo; fi
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing Debian packages: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}
