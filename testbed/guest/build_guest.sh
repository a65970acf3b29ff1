#!/bin/sh
# SPDX-License-Identifier: LGPL-3.0-or-later
# Builds the tiny Linux test guest as a VDI from Debian packages, without
# root file-system tricks: no loop mounts, nothing installed on the host.
#
#   testbed/guest/build_guest.sh OUTDIR
#
# Writes OUTDIR/guest.vdi (and keeps the downloaded packages in
# OUTDIR/debs, the work files in OUTDIR/work). When OUTDIR/guest.vdi was
# built by this very script already, nothing is done, so a CI run builds it
# once. Needs apt-get (with current package lists), dpkg-deb, modinfo (kmod),
# busybox (for cpio), mkfs.vfat, mtools, syslinux and qemu-img.
set -eu

out=${1:?usage: build_guest.sh OUTDIR}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)

stamp=$(cat "$here/build_guest.sh" "$here/init" | md5sum | cut -d' ' -f1)
if [ -f "$out/guest.vdi" ] && [ "$(cat "$out/guest.stamp" 2>/dev/null)" = "$stamp" ]; then
  echo "guest image up to date: $out/guest.vdi"
  exit 0
fi

for tool in apt-get apt-cache dpkg-deb busybox modinfo mkfs.vfat mcopy syslinux qemu-img gzip; do
  command -v "$tool" >/dev/null 2>&1 || { echo "build_guest.sh: $tool is missing" >&2; exit 1; }
done

work="$out/work"
rm -rf "$work"
mkdir -p "$work" "$out/debs"

# The standard kernel: the cloud kernel has neither 9p nor floppy support.
kpkg=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n 1)
[ -n "$kpkg" ] || { echo "build_guest.sh: cannot resolve linux-image-amd64" >&2; exit 1; }
fetch() {  # package -> path of its .deb in debs/
  deb=$(ls "$out/debs/$1"_*.deb 2>/dev/null | head -n 1 || true)
  if [ -z "$deb" ]; then
    (cd "$out/debs" && apt-get download "$1" >&2)
    deb=$(ls "$out/debs/$1"_*.deb | head -n 1)
  fi
  echo "$deb"
}
kdeb=$(fetch "$kpkg")
bdeb=$(fetch busybox-static)

# Only the kernel image and the modules the guest loads are unpacked: the
# wanted modules and, through modinfo, everything they depend on, one
# unpacking of the package per level of dependencies.
dpkg-deb -c "$kdeb" | awk '{print $NF}' > "$work/kernel.list"
kver=$(sed -n 's|^\./boot/vmlinuz-||p' "$work/kernel.list" | head -n 1)
kx="$work/kernel"
mkdir -p "$kx"
module_path() {  # name -> its path in the package (- and _ are one)
  awk -v n="$(echo "$1" | tr - _)" '/\.ko$/ { f = $0; sub(".*/", "", f); sub("\\.ko$", "", f);
       gsub("-", "_", f); if (f == n) { print; exit } }' "$work/kernel.list"
}
: > "$work/seen"
: > "$work/levels"
want="virtio_pci 9pnet_virtio 9p floppy e1000 pvpanic_mmio"
extra="./boot/vmlinuz-$kver"
level=0
while [ -n "$want" ]; do
  paths=""
  for m in $want; do
    p=$(module_path "$m")
    [ -n "$p" ] || { echo "build_guest.sh: module $m not in $kpkg" >&2; exit 1; }
    echo "$level $p" >> "$work/levels"
    grep -qx "$p" "$work/seen" && continue
    echo "$p" >> "$work/seen"
    paths="$paths $p"
  done
  [ -n "$paths" ] || break
  dpkg-deb --fsys-tarfile "$kdeb" | tar -x -C "$kx" $extra $paths
  extra=""
  want=""
  for p in $paths; do
    want="$want $(modinfo -F depends "$kx/$p" | tr , ' ')"
  done
  level=$((level + 1))
done
# Deepest dependencies first; a module that is also needed deeper is loaded
# at its deepest level.
sort -rn "$work/levels" | awk '!seen[$2]++ { print $2 }' > "$work/paths"

# The initial RAM file system: busybox, the modules and the init script.
root="$work/root"
mkdir -p "$root/bin" "$root/lib/modules" "$root/proc" "$root/sys" "$root/dev" \
         "$root/mnt/shared" "$root/tmp"
dpkg-deb --fsys-tarfile "$bdeb" | tar -x -C "$work" ./bin/busybox
cp "$work/bin/busybox" "$root/bin/busybox"
while read -r path; do
  cp "$kx/$path" "$root/lib/modules/"
done < "$work/paths"
sed 's|.*/||; y/-/_/' "$work/paths" > "$root/lib/modules/load_order"
# The file names in the archive use the kernel's spelling; map them.
(cd "$root/lib/modules" && for f in *.ko; do
   g=$(echo "$f" | tr - _); [ "$f" = "$g" ] || mv "$f" "$g"; done)
cp "$here/init" "$root/init"
chmod 755 "$root/init" "$root/bin/busybox"
(cd "$root" && find . | busybox cpio -o -H newc 2>/dev/null) | gzip -9 > "$work/initrd"

# A FAT file system holding syslinux, the kernel and the initrd; the BIOS
# boots its boot sector directly (no partition table).
cat > "$work/syslinux.cfg" <<CFG
DEFAULT guest
PROMPT 0
TIMEOUT 0
LABEL guest
  KERNEL vmlinuz
  INITRD initrd
  APPEND console=ttyS0 loglevel=4 panic=-1 tsc=unstable
CFG
size_kib=$(( ( $(stat -c %s "$kx/boot/vmlinuz-$kver") + $(stat -c %s "$work/initrd") ) / 1024 + 2048 ))
mkfs.vfat -C "$work/disk.img" "$size_kib" >/dev/null
syslinux --install "$work/disk.img"
mcopy -i "$work/disk.img" "$kx/boot/vmlinuz-$kver" ::/vmlinuz
mcopy -i "$work/disk.img" "$work/initrd" ::/initrd
mcopy -i "$work/disk.img" "$work/syslinux.cfg" ::/syslinux.cfg

qemu-img convert -f raw -O vdi "$work/disk.img" "$out/guest.vdi.tmp"
mv "$out/guest.vdi.tmp" "$out/guest.vdi"
echo "$stamp" > "$out/guest.stamp"
rm -rf "$work"
echo "guest image built: $out/guest.vdi ($kpkg)"
