# Sourced by the stages that boot the targets' own kernels: Debian's kernel
# packages taken with apt-get download and unpacked, never installed.
# kernel <arch> <flavour> <modules> makes $top/kernel-<arch> (the sourcing
# script sets top, and tmp for scratch space).

updated=no
# Makes $top/kernel-<arch>: vmlinuz, modules/<n>-<name>.ko, version, and
# wanted (the modules' names, so that another list takes them anew).
kernel() {
  local arch=$1 flav=$2 mods=$3 dir=$top/kernel-$1
  if [ -s "$dir/vmlinuz" ] && [ -s "$dir/version" ] && [ "$(cat "$dir/wanted" 2>/dev/null)" = "$mods" ]; then
    echo "== kernel $arch: $(cat "$dir/version") (kept in ${dir#$PWD/})"
    return
  fi
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    dpkg --add-architecture "$arch"
    updated=no
  fi
  if [ $updated = no ]; then
    apt-get -o DPkg::Lock::Timeout=600 -qq update
    updated=yes
  fi
  local work=$tmp/kernel-$arch
  mkdir -p "$work"
  # The flavour's metapackage names the versioned kernel package.
  (cd "$work" && apt-get -qq download "linux-image-$flav:$arch" 2>&1 | grep -v unsandboxed || true)
  local pkg
  pkg=$(dpkg-deb -f "$work"/linux-image-"$flav"_*.deb Depends | tr ',' '\n' |
        sed -n 's/^ *\(linux-image-[^ ]*\).*/\1/p' | head -1)
  [ -n "$pkg" ] || { echo "${0##*/}: no kernel package named by linux-image-$flav:$arch"; exit 1; }
  (cd "$work" && apt-get -qq download "$pkg:$arch" 2>&1 | grep -v unsandboxed || true)
  dpkg-deb -x "$work/${pkg}"_*.deb "$work/x"
  rm -rf "$dir.new"
  mkdir -p "$dir.new/modules"
  cp "$work"/x/boot/vmlinuz-* "$dir.new/vmlinuz"
  local n=1 m f
  for m in $mods; do
    f=$(find "$work/x/lib/modules" -name "$m.ko" | head -1)
    [ -n "$f" ] || { echo "${0##*/}: $pkg has no module $m"; exit 1; }
    cp "$f" "$dir.new/modules/$n-$m.ko"
    n=$((n + 1))
  done
  basename "$(ls -d "$work"/x/lib/modules/*)" >"$dir.new/version"
  echo "$mods" >"$dir.new/wanted"
  rm -rf "$dir"
  mv "$dir.new" "$dir"
  rm -rf "$work"
  echo "== kernel $arch: $(cat "$dir/version") (from $pkg)"
}
