# Sourced by the set-up scripts: apt_install_missing PACKAGE... installs the Debian packages that
# are not installed yet (apt-get update first, only when something is missing).
#
# Another package-manager run (the machine's own updates, another set-up) may hold apt's locks for a
# while: each step waits up to APT_LOCK_WAIT_SECONDS (default 600) for them before it fails.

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
    local wait=${APT_LOCK_WAIT_SECONDS:-600}
    _apt_update_waiting "$sudo" "$wait"
    # apt-get waits for the dpkg locks itself when told how long.
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout="$wait" install -y -qq "${missing[@]}" >/dev/null
  fi
}

# apt-get update takes the package lists' lock without waiting (DPkg::Lock::Timeout covers only
# the dpkg locks): while another run holds it, try again until `wait` seconds have passed. Its
# refusal is told apart by apt's English text, so it runs under the C locale: a translated one
# (LANGUAGE=de, say) would make every refusal look like another error.
_apt_update_waiting() {
  local sudo=$1 wait=$2 deadline=$((SECONDS + $2)) errors status told=""
  while :; do
    status=0
    errors=$($sudo env LC_ALL=C LANG=C LANGUAGE= apt-get update -qq 2>&1 >/dev/null) || status=$?
    if [ $status = 0 ] || [[ $errors != *"Could not get lock"* ]] || [ $SECONDS -ge $deadline ]; then
      [ -z "$errors" ] || printf '%s\n' "$errors" >&2
      return $status
    fi
    if [ -z "$told" ]; then
      echo "== waiting up to $wait s for the package lists' lock another package-manager run holds" >&2
      told=1
    fi
    sleep 2
  done
}
