# Sourced by the stages that boot the targets' own kernels: Debian's kernel
# packages taken with apt-get download and unpacked, never installed.
# kernel <arch> <flavour> <modules> makes $top/kernel-<arch> (the sourcing
# script sets top, and tmp for scratch space). The packages themselves are
# kept in the machine's cache (NETKIT_KERNEL_CACHE, default
# /var/cache/netkit/kernels), under Debian's own file names
# (linux-image-6.1.0-61-armmp_6.1.197-1_armhf.deb), so that every clone and
# every stage takes them from there and a kernel is downloaded once.

kernels=${NETKIT_KERNEL_CACHE:-/var/cache/netkit/kernels}
updated=no
# Makes $top/kernel-<arch>: vmlinuz, modules/<n>-<name>.ko, version, wanted
# (the modules' names, so that another list takes them anew) and from (the
# package's file in the cache).
kernel() {
  local arch=$1 flav=$2 mods=$3 dir=$top/kernel-$1
  if [ -s "$dir/vmlinuz" ] && [ -s "$dir/version" ] && [ "$(cat "$dir/wanted" 2>/dev/null)" = "$mods" ]; then
    echo "== kernel $arch: $(cat "$dir/version") (kept in ${dir#$PWD/})"
    return
  fi
  mkdir -p "$kernels"
  local work=$tmp/kernel-$arch deb how
  mkdir -p "$work"
  # The newest package of the flavour in the cache, when there is one.
  deb=$(find "$kernels" -maxdepth 1 -name "linux-image-*-${flav}_*_$arch.deb" -printf '%f\n' | sort -V | tail -1)
  if [ -n "$deb" ]; then
    how="from the cache"
  else
    if ! dpkg --print-foreign-architectures | grep -qx "$arch" && [ "$(dpkg --print-architecture)" != "$arch" ]; then
      dpkg --add-architecture "$arch"
      updated=no
    fi
    if [ $updated = no ]; then
      apt-get -o DPkg::Lock::Timeout=600 -qq update
      updated=yes
    fi
    # The flavour's metapackage names the versioned kernel package.
    (cd "$work" && apt-get -qq download "linux-image-$flav:$arch" 2>&1 | grep -v unsandboxed || true)
    local pkg
    pkg=$(dpkg-deb -f "$work"/linux-image-"$flav"_*.deb Depends | tr ',' '\n' |
          sed -n 's/^ *\(linux-image-[^ ]*\).*/\1/p' | head -1)
    [ -n "$pkg" ] || { echo "${0##*/}: no kernel package named by linux-image-$flav:$arch"; exit 1; }
    (cd "$work" && apt-get -qq download "$pkg:$arch" 2>&1 | grep -v unsandboxed || true)
    deb=$(cd "$work" && ls "${pkg}"_*_"$arch".deb 2>/dev/null | head -1)
    [ -n "$deb" ] || { echo "${0##*/}: $pkg:$arch could not be downloaded"; exit 1; }
    # Into the cache whole or not at all: another run may be reading it.
    cp "$work/$deb" "$kernels/$deb.new"
    mv "$kernels/$deb.new" "$kernels/$deb"
    how="downloaded"
  fi
  dpkg-deb -x "$kernels/$deb" "$work/x"
  rm -rf "$dir.new"
  mkdir -p "$dir.new/modules"
  cp "$work"/x/boot/vmlinuz-* "$dir.new/vmlinuz"
  local n=1 m f
  for m in $mods; do
    f=$(find "$work/x/lib/modules" -name "$m.ko" | head -1)
    [ -n "$f" ] || { echo "${0##*/}: $deb has no module $m"; exit 1; }
    cp "$f" "$dir.new/modules/$n-$m.ko"
    n=$((n + 1))
  done
  basename "$(ls -d "$work"/x/lib/modules/*)" >"$dir.new/version"
  echo "$mods" >"$dir.new/wanted"
  echo "$kernels/$deb" >"$dir.new/from"
  rm -rf "$dir"
  mv "$dir.new" "$dir"
  rm -rf "$work"
  echo "== kernel $arch: $(cat "$dir/version") ($how: $kernels/$deb)"
}
