# Sourced by the other scripts: installs the Debian packages named that are
# not installed yet (needs root for the installation only).
need() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Another install may hold the package lock for a while: wait for it.
  local apt=(apt-get -o DPkg::Lock::Timeout=600 -y --no-install-recommends)
  "${apt[@]}" install "${missing[@]}" ||
    { apt-get -o DPkg::Lock::Timeout=600 update && "${apt[@]}" install "${missing[@]}"; }
}
