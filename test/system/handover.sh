#!/usr/bin/env bash
# handover.sh WORKDIR [options]: one emulated boot into the test kernel, and a
# check of everything the kernel reports against the inputs.
#
# Packs the bootstrapper with the test payloads (test kernel, root pager,
# root task, three data modules), boots it on an emulated Raspberry Pi 3 B or
# 4 B under U-Boot and reads the test kernel's report (test/payloads/kernel.cc)
# and the bootstrapper's own lines from the console log. Options:
#
#   --machine NAME     raspi3b (default) or raspi4b, passed to boot.sh
#   --firmware NAME    the machine's firmware (boot.sh)
#   --bootstrap FILE   the bare image (build/bootstrap.efi)
#   --zqimage FILE     the image builder
#   --payloads DIR     the test payloads (build/payloads, test/payloads/payloads.cmake)
#   --cmdline TEXT     the bootstrapper's command line (default empty)
#   --kernel NAME      the kernel payload (default test-kernel.elf)
#   --task NAME        the root task payload (default root-task.elf)
#   --no-pager         pack no root pager
#   --stop TEXT        the boot must stop with this line before the kernel,
#                      show the reset prompt and reset the board
#   --timeout SECONDS  boot.sh's limit for the boot (default 60)
#   --big-module MIB   pack a further data module of MIB MiB, whose every
#                      byte the kernel's checksum then proves; the emulator
#                      puts the image into RAM (rig.sh's rig_preloads)
#
# With "-passfdt" in the command line the module list must end with the
# firmware's tree (".fdt", the "dtb" region of the final dump); with
# "-reservefw" U-Boot's area at the top of the first bank must be reserved
# for the kernel ("firmware" regions, descriptors of type 15).
#
# The log stays in WORKDIR and is printed when the test fails. A missing
# bootstrapper, image builder or payload fails the test: nothing skips.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=rig.sh
source "$here/rig.sh"
workdir=$1
shift

bootstrap=
zqimage=
payloads=
cmdline=
kernel_name=test-kernel.elf
task_name=root-task.elf
no_pager=false
stop_text=
machine=raspi3b
firmware=
big_mib=
timeout_s=60
rig_option --bootstrap bootstrap value
rig_option --zqimage zqimage value
rig_option --payloads payloads value
rig_option --cmdline cmdline value
rig_option --kernel kernel_name value
rig_option --task task_name value
rig_option --no-pager no_pager flag
rig_option --stop stop_text value
rig_option --machine machine value
rig_option --firmware firmware value
rig_option --big-module big_mib value
rig_option --timeout timeout_s value
rig_parse "$@"

rig_require_built "make image payloads" "$bootstrap" "$zqimage" "$payloads/$kernel_name"
rig_firmware_files "$machine"
rig_start "$workdir"

# What the board is: its processor and its serial port, the mini UART, whose
# description the options record must carry. The test kernel reports on the
# port it finds there, so a report at all proves base and shift.
case $machine in
  raspi3b) midr=0x410fd034 serial="clock=31250000 irq=29 base=0x3f215040" ;;
  raspi4b) midr=0x410fd083 serial="clock=62500000 irq=125 base=0xfe215040" ;;
  *) echo "handover.sh: unknown machine '$machine'" >&2; exit 2 ;;
esac

# The kernel's command line: flags, values and a feature placeholder value.
# What the options record must then hold (with the image's own flag 0x40,
# the board's serial-port flags 0x300000 and 0x400000 for its interrupt).
kernel_cmdline="ombrel -nokdx -kmemsize=64 -tbuf_entries 0x100 -kdx_cmd=go,now -utest_opts=abc"
expected_options="flags=0xf60060 kmemsize=0x40 $serial baud=115200 shift=2"
expected_options+=" access=2 release=0x0 tbuf_entries=0x100"

# Modules in image order, which is also the order of the module list: the
# kernel, root pager and root task come first there anyway.
kinds=() files=() cmdlines=() specs=()
add_module() {   # KIND-NUMBER ZQIMAGE-KIND FILE CMDLINE [NAME]
  kinds+=("$1") files+=("$3") cmdlines+=("$4")
  specs+=(--module "$2:$3:cmdline=$4${5:+:name=$5}")
}
add_module 1 kernel "$payloads/$kernel_name" "$kernel_cmdline"
$no_pager || add_module 2 rootpager "$payloads/root-pager.elf" "anchor"
add_module 3 roottask "$payloads/$task_name" "roottask rom/config"
add_module 0 module "$payloads/data/config.txt" "rom/config" rom/config
add_module 0 module "$payloads/data/small.bin" "rom/small -x"
add_module 0 module "$payloads/data/large.bin" "rom/large"
if [ -n "$big_mib" ]; then
  rig_big_module "$work/big.bin" "$big_mib"
  add_module 0 module "$work/big.bin" "rom/big"
fi

"$zqimage" pack -o "$work/image.efi" --bootstrap "$bootstrap" --cmdline "$cmdline" "${specs[@]}"
rig_boot "$work/image.efi" --timeout "$timeout_s" --key-after "Key press reboots..."

[ "$status" -eq 0 ] || rig_fail "the boot ended with status $status, not with a board reset"

if [ -n "$stop_text" ]; then
  grep -qxF -- "$stop_text" "$log.log" || rig_fail "no line '$stop_text'"
  grep -qxF "Key press reboots..." "$log.log" || rig_fail "no reset prompt"
  grep -qxF "Rebooting." "$log.log" || rig_fail "no 'Rebooting.' after the key"
  grep -q '^TK ' "$log.log" && rig_fail "the kernel was entered"
  rig_finish
fi

# ---- the kernel's report ------------------------------------------------------

grep -qx 'TK done' "$log.log" || { rig_fail "the kernel's report is missing or incomplete"; rig_finish; }

report_line() { grep -m1 "^$1 " "$log.log" || true; }
field() {   # LINE KEY: the value of KEY=VALUE (unquoted) in LINE
  sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<"$1"
}
hex() { printf '0x%x' "$(( $1 ))"; }
elf_entry() { readelf -h "$1" | awk '/Entry point address/ { print $4 }'; }

[ "$(report_line TK)" = "TK el=2" ] || rig_fail "kernel not entered in EL2: '$(report_line TK)'"

kip=$(report_line KIP)
mbi=$(report_line MBI)
[ "$(field "$kip" node)" = 0 ] || rig_fail "info page of node $(field "$kip" node)"
[ "$(( $(field "$kip" version) & 0xffffffff ))" -eq $(( 0x87004444 )) ] || rig_fail "kernel version changed: $kip"
grep -q ' platform="rpi"$' <<<"$kip" || rig_fail "platform name: $kip"
[ "$(field "$kip" user_pointer)" = "$(field "$mbi" addr)" ] || rig_fail "user pointer is not the module list: $kip / $mbi"

# Entries: the root task moved by the offset its loading line shows.
if ! $no_pager; then
  want_pager=$(elf_entry "$payloads/root-pager.elf")
else
  want_pager=0x0
  grep -qxF "  WARNING: No anchor module for node 0 -- setup might not boot!" "$log.log" ||
    rig_fail "no warning about the missing root pager"
fi
task_offset=$(sed -n "s/^  Loading $task_name (offset +\(0x[0-9a-f]*\))$/\1/p" "$log.log")
[ -n "$task_offset" ] || rig_fail "the root task was not moved (no offset in its loading line)"
want_task=$(hex "$(elf_entry "$payloads/$task_name") + ${task_offset:-0}")
[ "$(hex "$(field "$kip" root_pager)")" = "$(hex "$want_pager")" ] ||
  rig_fail "root pager entry $(field "$kip" root_pager), expected $want_pager"
[ "$(field "$kip" root_task)" = "$want_task" ] ||
  rig_fail "root task entry $(field "$kip" root_task), expected $want_task"
grep -qxF "  Anchor config    node: 0   ip:$(printf '%08x' "$(( want_pager ))")" "$log.log" ||
  rig_fail "the bootstrapper's root pager line differs"
grep -qxF "  Roottask config  node: 0   ip:$(printf '%08x' "$(( want_task ))")" "$log.log" ||
  rig_fail "the bootstrapper's root task line differs"
grep -qxF "  Starting kernel ombrel at $(printf '%08x' "$(( $(elf_entry "$payloads/$kernel_name") ))")" "$log.log" ||
  rig_fail "no starting line with the kernel's entry"

# Version strings: the placeholder holds the value, the rest is unchanged.
want_strings=('"test kernel"')
[[ $kernel_name == *hyp* ]] && want_strings+=('"arm:hyp"')
want_strings+=('"utest_opts=abcXXXXX"')
mapfile -t strings < <(sed -n 's/^KIP_STR [0-9]* //p' "$log.log")
[ "${strings[*]}" = "${want_strings[*]}" ] || rig_fail "version strings: ${strings[*]}"

[ "$(field "$(report_line CPU)" midr)" = "$midr" ] || rig_fail "processor area: $(report_line CPU)"

opt=$(report_line OPT)
for kv in $expected_options; do
  [ "$(field "$opt" "${kv%%=*}")" = "${kv#*=}" ] || rig_fail "options record: want $kv in: $opt"
done
grep -q ' kdx_cmd="go,now"$' <<<"$opt" || rig_fail "kdx command: $opt"

for what in kip options; do
  grep -qx "SENTINEL $what ok" "$log.log" || rig_fail "bytes the bootstrapper does not own changed in the $what: $(grep "^SENTINEL $what" "$log.log" | head -3)"
done

# Modules: in order, each with its command line and every byte intact. With
# presetting, the ELF files are free memory once loaded: only the data
# modules (and no padding) are compared then.
presetting=false
grep -q '^Presetting memory ' "$log.log" && presetting=true
mapfile -t mods < <(grep '^MOD ' "$log.log")
passes_tree=false
[[ " $cmdline " == *" -passfdt "* ]] && passes_tree=true
want_records=${#files[@]}
$passes_tree && want_records=$(( want_records + 1 ))
[ "$(field "$mbi" count)" = "$want_records" ] || rig_fail "module list holds $(field "$mbi" count) records, not $want_records"
for i in "${!files[@]}"; do
  m=${mods[$i]:-}
  [ "$(field "$m" kind)" = "${kinds[$i]}" ] || rig_fail "record $i kind: $m"
  [ "$(field "$m" size)" = "$(stat -c %s "${files[$i]}")" ] || rig_fail "record $i size: $m"
  grep -qF " cmdline=\"${cmdlines[$i]}\"" <<<"$m" || rig_fail "record $i command line: $m"
  if ! $presetting || [ "${kinds[$i]}" = 0 ]; then
    [ "$(field "$m" cksum)" = "$(cksum <"${files[$i]}" | awk '{ print $1 }')" ] ||
      rig_fail "record $i contents changed: $m"
  fi
  if ! $presetting; then
    [ "$(field "$m" pad)" = ok ] || rig_fail "record $i: its page is not padded with zeros"
  fi
done

# The firmware's tree: the last record, exactly the reserved "dtb" region,
# beginning with the tree's magic.
if $passes_tree; then
  m=$(grep '^MOD ' "$log.log" | tail -1)
  dtb=$(grep -m1 ' Root   dtb$' "$log.log" || true)
  [ -n "$dtb" ] || rig_fail "the firmware's tree is not reserved (no 'dtb' region)"
  dtb_first=$(sed 's/^ *\[ *\([0-9a-f]*\),.*/0x\1/' <<<"$dtb")
  dtb_size=$(sed 's/.*{ *\([0-9a-f]*\)}.*/0x\1/' <<<"$dtb")
  grep -qF ' cmdline=".fdt"' <<<"$m" || rig_fail "the last record is not the tree: $m"
  [ "$(field "$m" kind)" = 0 ] || rig_fail "the tree's record has kind $(field "$m" kind): $m"
  [ "$(hex "$(field "$m" start)")" = "$(hex "$dtb_first")" ] &&
    [ "$(field "$m" size)" = "$(( dtb_size ))" ] || rig_fail "the tree's record is not its region ($dtb): $m"
  [ "$(field "$m" head)" = 0xedfe0dd0 ] || rig_fail "the tree's record holds no tree: $m"
fi

# The firmware's memory: U-Boot runs from the top of the first bank, which
# must then stand in the dump as a "firmware" region up to the bank's end.
if [[ " $cmdline " == *" -reservefw "* ]]; then
  first_bank_end=$(sed -n 's/^  RAM: [0-9a-f]* - \([0-9a-f]*\): .*/\1/p' "$log.log" | head -1)
  grep -qE "^  +\[ *[0-9a-f]+, +${first_bank_end#"${first_bank_end%%[!0]*}"}\] \{ *[0-9a-f]+\} Arch   firmware$" "$log.log" ||
    rig_fail "the firmware's area at the top of the first bank ($first_bank_end) is not reserved"
fi

# Descriptors: the RAM summary and the final region dump, each entry in the
# KiB blocks the kernel is told of. Bootstrapper-only types have none.
awk '
  function num(h,   i, v) { v = 0; h = tolower(h); sub(/^0x/, "", h)
    for (i = 1; i <= length(h); i++) v = v * 16 + index("0123456789abcdef", substr(h, i, 1)) - 1
    return v }
  function kib_down(v) { return int(v / 1024) * 1024 }
  /^  RAM: / { b = num($2); e = num(substr($4, 1, length($4) - 1))
               printf "1 %x %x\n", kib_down(b + 1023), kib_down(e + 1) - 1 }
  /^Regions of list .regions.$/ { delete dump; n = 0; in_dump = 1; next }
  in_dump && /^  +\[/ { dump[++n] = $0; next }
  in_dump { in_dump = 0 }
  END {
    type["Kern"] = 2; type["Anchor"] = 3; type["Root"] = 14; type["Arch"] = 15; type["Info"] = 13
    for (i = 1; i <= n; i++) {
      line = dump[i]; gsub(/[\[\],{}]/, " ", line); split(line, f, " ")
      if (f[4] in type) printf "%d %x %x\n", type[f[4]], kib_down(num(f[1])), kib_down(num(f[2])) + 1023
    }
  }' "$log.log" | sort >"$work/descriptors.expected"
sed -n 's/^MD type=\([0-9]*\) .* first=0x\([0-9a-f]*\) last=0x\([0-9a-f]*\)$/\1 \2 \3/p' "$log.log" |
  sort >"$work/descriptors.reported"
diff -u "$work/descriptors.expected" "$work/descriptors.reported" >"$work/descriptors.diff" ||
  rig_fail "descriptors differ from the RAM summary and the final region dump: $(cat "$work/descriptors.diff")"

# Presetting: every probe of free RAM that lies in a preset range holds the
# byte; at least one does.
if $presetting; then
  byte=$(sed -n "s/^Presetting memory .* to '\(0x[0-9a-f]*\)'$/\1/p" "$log.log" | sort -u)
  [ "$(wc -w <<<"$byte")" = 1 ] || rig_fail "presetting with more than one byte: $byte"
  checked=$(awk -v byte="$byte" '
    function num(h,   i, v) { v = 0; sub(/^0x/, "", h)
      for (i = 1; i <= length(h); i++) v = v * 16 + index("0123456789abcdef", substr(h, i, 1)) - 1
      return v }
    /^Presetting memory / { first[++n] = num($3); last[n] = num($5) }
    /^PROBE / { for (f = 2; f <= NF; f++) { split($f, probe, "="); p = num(probe[1])
      for (i = 1; i <= n; i++)
        if (p >= first[i] && p <= last[i]) {
          if (num(probe[2]) != num(byte)) { print "bad " $f; exit }
          good++
        } } }
    END { print good + 0 }' "$log.log")
  case $checked in
    bad*|0) rig_fail "free RAM does not hold the preset byte: $checked" ;;
  esac
  # U-Boot runs from the top of the mailbox's bank, the first, where no
  # region lies: only the firmware's memory map keeps presetting away from it.
  first_bank_last=$(sed -n 's/^  RAM: [0-9a-f]* - \([0-9a-f]*\): .*/0x\1/p' "$log.log" | head -1)
  covering=$(awk -v at="$first_bank_last" '
    function num(h,   i, v) { v = 0; sub(/^0x/, "", h)
      for (i = 1; i <= length(h); i++) v = v * 16 + index("0123456789abcdef", substr(h, i, 1)) - 1
      return v }
    /^Presetting memory / && num($3) <= num(at) && num($5) >= num(at) { print $3 "-" $5 }' "$log.log")
  [ -n "$first_bank_last" ] && [ -z "$covering" ] ||
    rig_fail "presetting reached the end of the first bank ($covering covers $first_bank_last): the firmware's memory was not spared"
  # The banks after the first (the Pi 4's above 1 GiB) are RAM the firmware
  # does not describe, so none of it is the firmware's: every probe there
  # lies in a preset range and holds the byte.
  unpreset=$(awk -v byte="$byte" '
    function num(h,   i, v) { v = 0; sub(/^0x/, "", h)
      for (i = 1; i <= length(h); i++) v = v * 16 + index("0123456789abcdef", substr(h, i, 1)) - 1
      return v }
    /^  RAM: / && ++banks > 1 { bank_first[++nb] = num($2); bank_last[nb] = num(substr($4, 1, length($4) - 1)) }
    /^Presetting memory / { first[++n] = num($3); last[n] = num($5) }
    /^PROBE / { for (f = 2; f <= NF; f++) { split($f, probe, "="); p = num(probe[1])
      for (b = 1; b <= nb; b++)
        if (p >= bank_first[b] && p <= bank_last[b]) {
          preset = 0
          for (i = 1; i <= n; i++) if (p >= first[i] && p <= last[i]) preset = 1
          if (!preset || num(probe[2]) != num(byte)) print $f
        } } }' "$log.log" | head -5)
  [ -z "$unpreset" ] || rig_fail "RAM the firmware does not describe was not preset: $unpreset"
fi

rig_finish
