#!/bin/bash
# Seeds for the fuzz harnesses, made from real inputs: images packed from the
# bare bootstrapper and the test payloads, the board trees and the test
# trees, the test payloads themselves and two of Debian's AArch64 executables
# (busybox-static's /bin/busybox, an ordinary static executable, and
# libc-bin's /sbin/ldconfig, a static PIE). The Debian packages are fetched
# with apt-get download and unpacked into build/deps, never installed.
#   seeds.sh BUILD SEEDS_DIR
set -euo pipefail
build=$1
seeds=$2
host=$build/host
payloads=$build/payloads
debian=$build/deps/debian-arm64

if [ ! -x "$debian/bin/busybox" ] || [ ! -x "$debian/sbin/ldconfig" ]; then
  debs=$(mktemp -d)
  chmod 777 "$debs"   # apt fetches as its own unprivileged user
  (cd "$debs" && apt-get download -qq busybox-static:arm64 libc-bin:arm64 >/dev/null)
  mkdir -p "$debian"
  for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$debian"; done
  rm -rf "$debs"
fi
busybox=$debian/bin/busybox
ldconfig=$debian/sbin/ldconfig

rm -rf "$seeds"
for h in image_reader pack_bare_image pack_round_trip attributes elf options device_tree \
         boot_image boot_payloads boot_cmdline boot_rpi5_tree differential_image; do
  mkdir -p "$seeds/$h"
done

marker=$'\n--zq-fuzz-part--\n'
# join OUT PART...: the parts (files, or text after "text:") with the marker between.
join() {
  local out=$1 first=1
  shift
  : > "$out"
  for part; do
    [ $first = 1 ] || printf '%s' "$marker" >> "$out"
    first=0
    case $part in
      text:*) printf '%s' "${part#text:}" >> "$out" ;;
      *) cat "$part" >> "$out" ;;
    esac
  done
}

pack() {
  local out=$1
  shift
  "$build/zqimage" pack -o "$out" --bootstrap "$build/bootstrap.efi" "$@"
}
kernel=$payloads/test-kernel.elf
pager=$payloads/root-pager.elf
task=$payloads/root-task.elf
config=$payloads/data/config.txt

# Packed images: the demo shape, with options and attributes, with Debian's
# executables as root tasks, and the hypervisor kernel.
pack "$seeds/boot_image/demo.efi" --module "kernel:$kernel:cmdline=ombrel -nokdx" \
  --module "rootpager:$pager" --module "roottask:$task" --module "module:$config:name=rom/config"
pack "$seeds/boot_image/options.efi" --cmdline "-modaddr 0x2000000 -maxmem=48" \
  --module "kernel:$kernel:cmdline=ombrel -nokdx -kmemsize=8 -utest_opts=abc" \
  --module "rootpager:$pager:nodes=0-3" --module "roottask:$task:reloc=1" \
  --module "module:$config:name=rom/config:nodes=0:7"
pack "$seeds/boot_image/busybox.efi" --module "kernel:$kernel" \
  --module "rootpager:$pager" --module "roottask:$busybox"
pack "$seeds/boot_image/ldconfig.efi" --module "kernel:$payloads/test-kernel-hyp.elf" \
  --module "roottask:$ldconfig"
cp "$seeds"/boot_image/*.efi "$seeds/image_reader/"
cp "$build/bootstrap.efi" "$seeds/image_reader/bare.efi"
cp "$build/bootstrap.efi" "$seeds/pack_bare_image/bare.efi"
# The differential harness starts from the same images and from the layouts
# another image builder may make.
cp "$seeds"/boot_image/*.efi "$seeds/differential_image/"
for layout in $("$build/host/foreign_image" layouts); do
  "$build/host/foreign_image" "$build/bootstrap.efi" "$seeds/boot_image/options.efi" "$layout" \
    "$seeds/differential_image/$layout.efi"
done

# Executables as they are, and as the three payloads of a boot.
cp "$kernel" "$pager" "$task" "$payloads/test-kernel-hyp.elf" "$busybox" "$ldconfig" \
  "$seeds/elf/"
join "$seeds/boot_payloads/test" "$kernel" "$pager" "$task"
join "$seeds/boot_payloads/busybox" "$kernel" "$pager" "$busybox"
join "$seeds/boot_payloads/ldconfig" "$payloads/test-kernel-hyp.elf" "$ldconfig" "$ldconfig"
join "$seeds/boot_payloads/busybox-kernel" "$busybox" "$pager" "$task"

# Trees: the real boards' (the Pi 5's from Debian 13's kernel) and the tests'
# own.
for dtb in "$build"/deps/board-dtbs/*.dtb "$build"/deps/board-dtbs-6.12/bcm2712-*.dtb \
           "$host"/fixtures/*.dtb; do
  cp "$dtb" "$seeds/device_tree/"
  cp "$dtb" "$seeds/boot_rpi5_tree/"
done

# Command lines: the bootstrapper's, then the kernel's; for the option
# parsers also an info page with a placeholder (strings at 0x20) and a record.
page=$seeds/options.page
{ printf '\x5a\x71\xe6\x4b%012d\x02%015d' 0 0
  printf 'Ombrel 2.0\x00utest_opts=XXXXXXXX\x00arm:hyp\x00\x00'; } > "$page"
i=0
for pair in "|ombrel -nokdx" \
            "-modaddr 0x2000000 -maxmem=48|ombrel -nokdx -kmemsize=64 -tbuf_entries 0x40" \
            "-mem=32M@0x1000000 -mem=16M@0|ombrel -kdx_cmd=abc -out_buf=3 -comport" \
            "-presetmem=0xaa -noserial|ombrel -utest_opts=xyz -wait -serial_esc" \
            "-wait -modaddr=0xffffffffffffffff|ombrel -esc -nohlt -apic -loadcnt"; do
  join "$seeds/boot_cmdline/$i" "text:${pair%%|*}" "text:${pair#*|}"
  join "$seeds/options/$i" "text:${pair#*|} ${pair%%|*}" "$page"
  i=$((i + 1))
done

# Attribute blocks and packing inputs.
printf '\x80\x05\x03nodes0-3\x80\x05\x01reloc1\x00' > "$seeds/attributes/nodes-reloc"
printf '\x80\x05\x05nodes0:4-7\x00' > "$seeds/attributes/ranges"
printf 'nodes\x001-2:5' > "$seeds/attributes/key-value"
join "$seeds/pack_round_trip/payloads" "text:-modaddr 0x2000000" \
  <(printf '\x05ombrel\x00ombrel -nokdx\x000-3\x00\x00'; cat "$kernel") \
  <(printf '\x0aanchor\x00anchor\x00\x001\x00'; cat "$pager") \
  <(printf '\x03roottask\x00roottask rom/config\x00\x00\x00'; cat "$task") \
  <(printf '\x00rom/config\x00rom/config\x00\x00\x00'; cat "$config")
rm "$page"
