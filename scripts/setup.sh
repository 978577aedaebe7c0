#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the emulated boots need,
# and unpacks the Debian files that are not installed into DEPS (default
# build/deps; make passes BUILD/deps).
# Idempotent: prints nothing and changes nothing when all is present.
#   usage: setup.sh [DEPS]
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
deps=${1:-$top/build/deps}
mkdir -p "$deps"
deps=$(cd "$deps" && pwd)

# The package names, suites and archive look-ups below are Debian 12's and 13's.
release=$(. /etc/os-release 2>/dev/null && echo "${ID:-} ${VERSION_ID:-}")
case $release in
  "debian 12" | "debian 13") ;;
  *) echo "setup: needs Debian 12 or 13; this system is ${release:-of no known release}" >&2
     exit 1 ;;
esac

# Scratch folders live in one that goes however setup ends. Run as root, apt
# fetches as its unprivileged user _apt: that user may pass through this
# folder to the folders given to it (apt_folder), and do nothing more here.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 711 "$scratch"

host_packages=(
  build-essential cmake g++ libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
  g++-aarch64-linux-gnu gcc-aarch64-linux-gnu binutils-aarch64-linux-gnu
  picolibc-aarch64-linux-gnu libfdt-dev device-tree-compiler
  libcli11-dev nlohmann-json3-dev libtomlplusplus-dev jq libxml2-utils librsvg2-bin
  qemu-efi-aarch64 u-boot-tools mtools dosfstools fdisk fusefat sbsigntool openssl python3-virt-firmware
  clang libclang-rt-14-dev hyperfine help2man time pkgconf gdb-multiarch
  bison flex bc libgnutls28-dev efitools zlib1g-dev shellcheck
  # U-Boot qemu_arm64 (2023.01), the firmware of the network boot on the
  # emulated virt board (make run NET=1)
  u-boot-qemu
)
arm64_packages=(gnu-efi:arm64 u-boot-rpi:arm64)
# One QEMU serves every emulated run: the 10.x of bookworm-backports, the first
# with a Raspberry Pi 4 machine (Debian 12's own 7.2 has none).
backports_packages=(qemu-system-arm qemu-system-data qemu-user)
qemu_major=10

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# The suite beyond the machine's own sources (bookworm-backports) comes from
# the same Debian archive those sources name: its address and key are read
# from the stanza that serves the release itself.
extra_sources=/etc/apt/sources.list.d/zq-bootstrap-extra.sources
# debian_archive WHAT: the address of the Debian archive that serves the
# release in the machine's apt sources, and its key: "URI KEY" on one line.
# WHAT names what needs it, for the message when there is none.
debian_archive() {
  local uri key
  read -r uri key < <(
    awk '
      function flush() {
        if (uri != "" && suites ~ /(^| )bookworm( |$)/ && !done) { print uri, key; done = 1 }
        uri = ""; suites = ""; key = ""
      }
      /^[ \t]*$/ { flush(); next }
      /^URIs:/      { uri = $2 }
      /^Suites:/    { $1 = ""; suites = $0 " " }
      /^Signed-By:/ { key = $2 }
      END { flush() }
    ' /etc/apt/sources.list.d/*.sources 2>/dev/null
    if [ -f /etc/apt/sources.list ]; then
      awk '$1 == "deb" && $0 !~ /\[/ && $3 == "bookworm" { print $2, "/usr/share/keyrings/debian-archive-keyring.gpg"; exit }' /etc/apt/sources.list
    fi
  )
  if [ -z "${uri:-}" ]; then
    echo "setup: no Debian bookworm archive in the apt sources; cannot add $1" >&2
    exit 1
  fi
  echo "$uri ${key:-/usr/share/keyrings/debian-archive-keyring.gpg}"
}

add_extra_sources() {
  [ -f "$extra_sources" ] && return 0
  local archive uri key
  archive=$(debian_archive bookworm-backports)
  read -r uri key <<<"$archive"
  echo "setup: adding bookworm-backports from $uri"
  as_root tee "$extra_sources" >/dev/null <<SOURCES
Types: deb
URIs: $uri
Suites: bookworm-backports
Components: main
Signed-By: $key
SOURCES
  need_update=true
}

# apt_folder: a new scratch folder for apt to download into; as root it is
# _apt's, so that apt's downloads stay sandboxed.
apt_folder() {
  local folder
  folder=$(mktemp -d -p "$scratch")
  if [ "$(id -u)" -eq 0 ]; then chown _apt "$folder"; fi
  echo "$folder"
}

# use_suite [WHAT TYPE SUITE COMPONENT...]: what unpack_deb, dependency and
# apt-get "${suite_apt[@]}" read from now on: with no arguments the machine's
# own apt sources; else the sources line "TYPE URI SUITE COMPONENT..." of the
# archive those sources name, through package lists of its own (arm64 only)
# in the scratch folder, fetched here. WHAT names what needs the suite.
suite_apt=()
use_suite() {
  suite_apt=()
  [ $# -gt 0 ] || return 0
  local type=$2 archive uri key folder
  archive=$(debian_archive "$1")
  shift 2
  read -r uri key <<<"$archive"
  folder=$(apt_folder)
  mkdir -p "$folder/lists/partial" "$folder/cache/archives/partial"
  echo "$type [signed-by=$key] $uri $*" >"$folder/sources.list"
  suite_apt=(-o "Dir::Etc::SourceList=$folder/sources.list" -o Dir::Etc::SourceParts=/dev/null
             -o "Dir::State::Lists=$folder/lists" -o "Dir::Cache=$folder/cache"
             -o APT::Architecture=arm64 -o APT::Architectures=arm64)
  apt-get "${suite_apt[@]}" update -qq
}

# dependency PACKAGE NAME: the first package that PACKAGE depends on whose
# name matches NAME (an awk pattern), where a kernel's metapackage names
# the kernel of the day.
dependency() {
  apt-cache "${suite_apt[@]}" depends "$1" |
    awk -v want="Depends: $2" '$0 ~ want { print $2; exit }'
}

# unpack_deb PACKAGE DIR [FILE...]: PACKAGE downloaded and unpacked into DIR
# whole, or only its files that match the tar patterns FILE, without their
# folders. The download stays in the scratch folder.
unpack_deb() {
  local package=$1 dir=$2 downloads
  shift 2
  downloads=$(apt_folder)
  (cd "$downloads" && apt-get "${suite_apt[@]}" download -qq "$package" >/dev/null)
  mkdir -p "$dir"
  if [ $# -eq 0 ]; then
    dpkg-deb -x "$downloads"/*.deb "$dir"
  else
    dpkg-deb --fsys-tarfile "$downloads"/*.deb |
      tar -x -C "$dir" --wildcards --transform='s,.*/,,' "$@"
  fi
}

missing=()
for p in "${host_packages[@]}" "${arm64_packages[@]}"; do
  installed "$p" || missing+=("$p")
done
old_qemu=false
for p in "${backports_packages[@]}"; do
  v=$(dpkg-query -W -f='${Version}' "$p" 2>/dev/null || true)
  case $v in 1:$qemu_major.*) installed "$p" || old_qemu=true ;; *) old_qemu=true ;; esac
done

need_update=false
if [ ${#missing[@]} -gt 0 ] || $old_qemu; then
  export DEBIAN_FRONTEND=noninteractive DEBCONF_NOWARNINGS=yes
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    as_root dpkg --add-architecture arm64
    need_update=true
  fi
  add_extra_sources
  [ ${#missing[@]} -gt 0 ] && need_update=true
  $old_qemu && need_update=true
  if $need_update; then as_root apt-get update -qq; fi
  if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  if $old_qemu; then
    echo "setup: installing QEMU $qemu_major from bookworm-backports"
    as_root apt-get install -y -qq --no-install-recommends -t bookworm-backports \
      "${backports_packages[@]}" >/dev/null
  fi
fi

# libfdt for the image: the arm64 -dev package conflicts with the host's, so its
# archive is unpacked into the build tree instead of being installed.
fdt_dir="$deps/libfdt-arm64"
if [ ! -f "$fdt_dir/usr/lib/aarch64-linux-gnu/libfdt.a" ]; then
  echo "setup: unpacking libfdt-dev:arm64 into $deps"
  use_suite
  unpack_deb libfdt-dev:arm64 "$fdt_dir"
fi

# Real board device trees: the trees of the Raspberry Pi 3 and 4 family
# models that Debian's arm64 kernel package ships (bcm2837-rpi-*, bcm2711-rpi-*),
# for the tests and for zqimage's SD card images. Only these files are kept.
dtb_dir="$deps/board-dtbs"
if [ ! -f "$dtb_dir/bcm2837-rpi-3-b.dtb" ] || [ ! -f "$dtb_dir/bcm2711-rpi-4-b.dtb" ] ||
   [ ! -f "$dtb_dir/bcm2711-rpi-400.dtb" ]; then
  echo "setup: extracting the Raspberry Pi 3 and 4 device trees into $deps"
  use_suite
  unpack_deb "$(dependency linux-image-arm64:arm64 linux-image-)" "$dtb_dir" \
    '*/broadcom/bcm2837-rpi-*.dtb' '*/broadcom/bcm2711-rpi-*.dtb'
fi

# Debian 13's firmware and trees, for the cards of the Raspberry Pi 5 and of
# every 64-bit Pi and for the emulated boots under the newer firmware: EDK2
# 2025.02, the trees of the 6.12 kernel, the first Debian kernel with the
# Pi 5's (Debian 13's U-Boot is built from its source, below), and the
# Raspberry Pi boot firmware (bootcode.bin, start*.elf, fixup*.dat) that
# zqimage puts on every card: Debian 12's of 2022 is older than newer Pi 4
# board revisions accept. They come from the same archive as the machine's
# own packages (suite trixie), through a sources list and package lists of
# their own in a scratch folder, and are unpacked, never installed (the boot
# firmware's install hooks manage a Linux boot partition); only the files
# used are kept.
edk2_2025_dir=$deps/edk2-2025.02
dtb_6_12_dir=$deps/board-dtbs-6.12
raspi_firmware_dir=$deps/raspi-firmware-1.20240424
trixie_wanted=(
  "$edk2_2025_dir/AAVMF_CODE.fd" "$edk2_2025_dir/AAVMF_CODE.secboot.fd"
  "$edk2_2025_dir/AAVMF_VARS.fd" "$edk2_2025_dir/AAVMF_VARS.snakeoil.fd"
  "$edk2_2025_dir/PkKek-1-snakeoil.key" "$edk2_2025_dir/PkKek-1-snakeoil.pem" "$edk2_2025_dir/copyright"
  "$dtb_6_12_dir/bcm2712-rpi-5-b.dtb" "$dtb_6_12_dir/bcm2837-rpi-3-b.dtb"
  "$dtb_6_12_dir/bcm2711-rpi-4-b.dtb"
  "$raspi_firmware_dir/bootcode.bin" "$raspi_firmware_dir/start4.elf" "$raspi_firmware_dir/copyright"
)
trixie_missing=false
for f in "${trixie_wanted[@]}"; do [ -f "$f" ] || trixie_missing=true; done
if $trixie_missing; then
  echo "setup: fetching EDK2 2025.02, the 6.12 kernel's board trees and the Raspberry Pi boot firmware from Debian 13 into $deps"
  use_suite "Debian 13's packages" deb trixie main non-free-firmware
  # The plain firmware and the one that can enforce Secure Boot (with the
  # variable store that enrols Debian's test key, and that key), as Debian 13
  # names them; the flash images are mostly zeros and are kept sparse.
  unpack_deb qemu-efi-aarch64 "$scratch/edk2"
  mkdir -p "$edk2_2025_dir"
  aavmf=$scratch/edk2/usr/share/AAVMF
  cp --sparse=always "$aavmf/AAVMF_CODE.no-secboot.fd" "$edk2_2025_dir/AAVMF_CODE.fd"
  cp --sparse=always "$aavmf/AAVMF_CODE.secboot.fd" "$aavmf/AAVMF_VARS.fd" \
     "$aavmf/AAVMF_VARS.snakeoil.fd" "$edk2_2025_dir/"
  cp "$scratch"/edk2/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.* "$edk2_2025_dir/"
  cp "$scratch/edk2/usr/share/doc/qemu-efi-aarch64/copyright" "$edk2_2025_dir/"

  # Of the kernel package (about 90 MB) only the trees of the Pi 3, 4 and 5
  # family models.
  unpack_deb "$(dependency linux-image-arm64 linux-image-)" "$dtb_6_12_dir" \
    '*/broadcom/bcm2837-rpi-*.dtb' '*/broadcom/bcm2711-rpi-*.dtb' '*/broadcom/bcm2712-rpi-*.dtb'

  unpack_deb raspi-firmware "$scratch/raspi-firmware"
  mkdir -p "$raspi_firmware_dir"
  cp "$scratch"/raspi-firmware/usr/lib/raspi-firmware/{bootcode.bin,start*.elf,fixup*.dat} \
     "$scratch/raspi-firmware/usr/share/doc/raspi-firmware/copyright" "$raspi_firmware_dir/"
fi

# The tree of the Raspberry Pi 5's D0 stepping (the 2 GB and 16 GB boards,
# newer 4 and 8 GB ones, the 500, the CM5) is in Debian 13's newer kernel
# only (suite trixie-backports): of its base package (linux-base-VERSION-arm64,
# whose name changes with each upload and is read from what linux-base-arm64
# depends on) only that tree is kept.
dtb_d0_dir=$deps/board-dtbs-d0
if [ ! -f "$dtb_d0_dir/bcm2712-d-rpi-5-b.dtb" ]; then
  echo "setup: fetching the Raspberry Pi 5 D0 tree from Debian 13's backported kernel into $dtb_d0_dir"
  use_suite "Debian 13's backported kernel" deb trixie-backports main
  base=$(dependency linux-base-arm64 'linux-base-.*-arm64')
  if [ -z "$base" ]; then
    echo "setup: trixie-backports has no linux-base-VERSION-arm64 behind linux-base-arm64" >&2
    exit 1
  fi
  unpack_deb "$base" "$dtb_d0_dir" '*/broadcom/bcm2712-d-rpi-5-b.dtb'
fi

# U-Boot built from Debian's own source packages, where Debian's binary
# builds lack what the cards need: for the cards of zqimage sdcard
# --secure-boot, UEFI Secure Boot with a key slot
# (scripts/u-boot-secure-boot.config) and one locked boot path
# (scripts/u-boot-locked.config); on Debian 13's rpi_arm64, the 8 memory
# banks of the Pi 5 with 16 GB (whose tree lists 8 ranges). Every source
# gets the patches of u_boot_patches (scripts/), which change nothing in a
# build without the options they serve.
u_boot_patches=(u-boot-locked.patch)
#
# u_boot_from_source SUITE VERSION STAMP BUILD...
#   Fetches the source of SUITE's u-boot package (VERSION, or the suite's
#   own where empty) through a deb-src entry of the archive the machine's apt
#   sources name, applies the patches, and makes each BUILD,
#   "BOARD DEST [FRAGMENT...]": BOARD's defconfig with the configuration
#   fragments of scripts/ added, its u-boot.bin and .config (as config) into
#   DEST, Debian's copyright beside DEST. The file STAMP holds the suite, the
#   version and the digest of the builds, their fragments and the patches:
#   nothing is fetched or built while it matches and every DEST holds its
#   u-boot.bin.
u_boot_from_source() {
  local suite=$1 version=$2 stamp_file=$3
  shift 3
  local builds=("$@") build board dest fragments f stamp digest
  digest=$( { printf '%s\n' "${builds[@]}"
              for f in "${u_boot_patches[@]}"; do cat "$top/scripts/$f"; done
              for build in "${builds[@]}"; do
                read -r board dest fragments <<<"$build"
                for f in $fragments; do cat "$top/scripts/$f"; done
              done; } | sha256sum | cut -d' ' -f1)
  stamp="$suite ${version:-latest} $digest"
  local current=true
  [ "$(cat "$stamp_file" 2>/dev/null)" = "$stamp" ] || current=false
  for build in "${builds[@]}"; do
    read -r board dest fragments <<<"$build"
    [ -f "$dest/u-boot.bin" ] || current=false
  done
  $current && return 0

  echo "setup: building U-Boot from the source of $suite's u-boot${version:+ $version} into $deps"
  local downloads work src
  use_suite "U-Boot's source package" deb-src "$suite" main
  downloads=$(apt_folder)
  (cd "$downloads" &&
     apt-get "${suite_apt[@]}" source --download-only -qq "u-boot${version:+=$version}" >/dev/null)
  # Unpacked and built by the user who runs setup, in a folder only they can
  # write. apt checked the files against the archive's signed index, as it
  # does before its own unpacking (which skips the check as this does).
  work=$(mktemp -d -p "$scratch")
  src=$work/source
  dpkg-source --no-check -x "$downloads"/u-boot_*.dsc "$src" >/dev/null
  for f in "${u_boot_patches[@]}"; do patch -s -p1 -F0 -d "$src" <"$top/scripts/$f"; done
  # The key slot: an empty variable store that U-Boot carries as its preset
  # variables (CONFIG_EFI_VARIABLES_PRESEED), padded to a fixed size, into
  # which zqimage writes the card owner's PK, KEK, db and dbx
  # (hostlib/secure_boot.h). The header: no reserved word, the magic
  # "UbEfiVa" version 1, the length of the header alone, the CRC32 of no
  # bytes; then the pad text up to 12 KiB. U-Boot takes the file's name
  # (in the Secure Boot fragment) from its source folder.
  { printf '\0\0\0\0\0\0\0\0UbEfiVa\1\030\0\0\0\0\0\0\0'
    head -c $(( 12288 - 24 )) < <(yes 'zq-bootstrap Secure Boot key slot'); } >"$src/key-slot.var"
  # U-Boot's own make, apart from the make that may have started this
  # script: none of that one's flags, variables or job slots reach it.
  local u_boot_make=(env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u MAKEOVERRIDES
                     make -C "$src" CROSS_COMPILE=aarch64-linux-gnu-)
  local n=0 out
  for build in "${builds[@]}"; do
    read -r board dest fragments <<<"$build"
    out=$work/build-$n
    n=$(( n + 1 ))
    "${u_boot_make[@]}" -s O="$out" "${board}_defconfig" >/dev/null
    for f in $fragments; do cat "$top/scripts/$f"; done >>"$out/.config"
    "${u_boot_make[@]}" -s O="$out" olddefconfig >/dev/null 2>&1
    "${u_boot_make[@]}" O="$out" -j "$build_jobs" >"$out/build.log" 2>&1 ||
      { tail -n 20 "$out/build.log" >&2; exit 1; }
    mkdir -p "$dest"
    cp "$out/u-boot.bin" "$dest/"
    cp "$out/.config" "$dest/config"
    cp "$src/debian/copyright" "$(dirname "$dest")/copyright"
  done
  echo "$stamp" >"$stamp_file"
  rm -rf "$work" "$downloads"
}
# JOBS is make's (the Makefile passes it): the build takes no more processors
# than the rest of the build does.
build_jobs=${JOBS:-$(nproc)}

# Debian 12's U-Boot, of the version the installed u-boot-rpi comes from,
# locked with Secure Boot for the cards of zqimage sdcard --secure-boot on the
# Pi 3 and 4.
secure_2023_dir=$deps/u-boot-secure-2023.01
u_boot_from_source bookworm "$(dpkg-query -W -f='${source:Version}' u-boot-rpi:arm64)" \
  "$secure_2023_dir/version" \
  "rpi_3 $secure_2023_dir/rpi_3 u-boot-secure-boot.config u-boot-locked.config" \
  "rpi_4 $secure_2023_dir/rpi_4 u-boot-secure-boot.config u-boot-locked.config"
# Debian 13's: rpi_arm64, the one build for the Pi 3, 4 and 5, with 8
# memory banks, for the cards of the Pi 5 and of every board and for the
# emulated boots under the newer U-Boot; and the same locked with Secure
# Boot.
u_boot_2025_dir=$deps/u-boot-2025.01
secure_2025_dir=$deps/u-boot-secure-2025.01
u_boot_from_source trixie "" "$u_boot_2025_dir/version" \
  "rpi_arm64 $u_boot_2025_dir/rpi_arm64 u-boot-memory-banks.config" \
  "rpi_arm64 $secure_2025_dir/rpi_arm64 u-boot-memory-banks.config u-boot-secure-boot.config u-boot-locked.config"
