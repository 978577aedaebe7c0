#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the emulated boots need.
# Idempotent: prints nothing and changes nothing when all is present.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)

host_packages=(
  build-essential cmake g++ libgtest-dev libgmock-dev libssl-dev u-boot-tools
  g++-aarch64-linux-gnu gcc-aarch64-linux-gnu binutils-aarch64-linux-gnu
  libfdt-dev device-tree-compiler
  qemu-system-arm qemu-efi-aarch64 qemu-user mtools dosfstools
)
arm64_packages=(gnu-efi:arm64 u-boot-rpi:arm64)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${host_packages[@]}" "${arm64_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    as_root dpkg --add-architecture arm64
  fi
  export DEBIAN_FRONTEND=noninteractive DEBCONF_NOWARNINGS=yes
  as_root apt-get update -qq
  as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# libfdt for the image: the arm64 -dev package conflicts with the host's, so its
# archive is unpacked into the build tree instead of being installed.
fdt_dir="$top/build/deps/libfdt-arm64"
if [ ! -f "$fdt_dir/usr/lib/aarch64-linux-gnu/libfdt.a" ]; then
  echo "setup: unpacking libfdt-dev:arm64 into build/deps"
  tmp=$(mktemp -d)
  chmod 777 "$tmp"   # apt fetches as its own unprivileged user
  (cd "$tmp" && apt-get download -qq libfdt-dev:arm64 >/dev/null)
  mkdir -p "$fdt_dir"
  dpkg-deb -x "$tmp"/libfdt-dev_*_arm64.deb "$fdt_dir"
  rm -rf "$tmp"
fi

# Real board device trees for the tests: the Raspberry Pi 3 and 4 trees that
# Debian's arm64 kernel package ships. Only these two files are kept.
dtb_dir="$top/build/deps/board-dtbs"
if [ ! -f "$dtb_dir/bcm2837-rpi-3-b.dtb" ] || [ ! -f "$dtb_dir/bcm2711-rpi-4-b.dtb" ]; then
  echo "setup: extracting the Raspberry Pi 3 and 4 device trees into build/deps"
  kernel=$(apt-cache depends linux-image-arm64:arm64 | awk '/Depends: linux-image-/ {print $2; exit}')
  tmp=$(mktemp -d)
  chmod 777 "$tmp"
  (cd "$tmp" && apt-get download -qq "$kernel" >/dev/null)
  mkdir -p "$dtb_dir"
  dpkg-deb --fsys-tarfile "$tmp"/linux-image-*.deb |
    tar -x -C "$dtb_dir" --wildcards --strip-components=5 \
      '*/broadcom/bcm2837-rpi-3-b.dtb' '*/broadcom/bcm2711-rpi-4-b.dtb'
  rm -rf "$tmp"
fi
