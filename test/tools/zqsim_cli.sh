#!/bin/sh
# The simulator's command line: boots of packed test images on each board
# with their exit statuses and hand-over pictures, and every refused input.
# Usage: zqsim_cli.sh ZQSIM ZQIMAGE MAKE_BARE_IMAGE MAKE_SIM_PAYLOADS FIXTURE_DIR BOARD_DTB_DIR WORKDIR
set -eu
zqsim=$1
zqimage=$2
make_bare=$3
make_payloads=$4
fixtures=$5
board_dtbs=$6
work=$7
. "$(dirname "$0")/checks.sh"
begin_checks "$work"

# sim WHAT STATUS ARGS...: runs zqsim into out.txt / err.txt and checks the exit status.
sim() {
  what=$1; want=$2; shift 2
  status=0
  "$zqsim" "$@" > out.txt 2> err.txt || status=$?
  [ "$status" -eq "$want" ] || fail "$what: exit status $status, not $want: $(cat err.txt)"
}
# has WHAT FILE TEXT: the fixed text occurs in the file.
has() { grep -qF -- "$3" "$2" || fail "$1: no '$3' in $2: $(cat "$2")"; }
# refused WHAT PATTERN ARGS...: exit status 1, PATTERN on stderr, nothing on stdout.
refused() {
  what=$1; pattern=$2; shift 2
  sim "$what" 1 "$@"
  has "$what" err.txt "$pattern"
  [ -s out.txt ] && fail "$what: printed on stdout: $(cat out.txt)"
  return 0
}

"$make_bare" bare.efi
"$make_payloads" .
# The kdx command carries an unprintable byte, which the picture must escape.
kdx=$(printf 'g\001o')
pack() {
  out=$1; shift
  "$zqimage" pack -o "$out" --bootstrap bare.efi "$@" \
    --module kernel:kernel.elf:cmdline="ombrel -nokdx -kdx_cmd=$kdx" \
    --module rootpager:anchor.elf --module roottask:roottask.elf \
    --module module:anchor.elf:name=rom/config
}
pack boot.efi
pack wait.efi --cmdline "-wait"

# --help documents every option and the exit statuses.
sim "--help" 0 --help
for word in --board rpi3 rpi4 rpi5 --model --revision --ram --dtb --key --load-address --compare \
            "0  the boot handed over" "2  the board reset" "3  the processor halted"; do
  has "--help" out.txt "$word"
done

# Raspberry Pi 3: the serial line as it is, CR LF line ends, then the hand-over.
sim "rpi3" 0 boot.efi
has "rpi3" out.txt "  Raspberry Pi Model 3B, Rev 1.2, 1024MB, SoC BCM2837 [a02082]"
has "rpi3" out.txt "  Starting kernel ombrel at 00200040"
has "rpi3" out.txt "== hand-over =="
has "rpi3" out.txt "Kernel info page at 0x201000"
has "rpi3" out.txt "  platform name \"rpi\""
has "rpi3" out.txt "    [0x000000000000, 0x00003bffffff] conventional sub 0"
has "rpi3" out.txt "Module information block at 0x1000: 4 records at 0x1030"
has "rpi3" out.txt "    0 kernel    [0x1100000, "
has "rpi3" out.txt ') "ombrel -nokdx -kdx_cmd=g\x01o"'
has "rpi3" out.txt "  serial: clock 31250000, baud 115200, irq 29, register shift 2, access 2, base 0x3f215040"
has "rpi3" out.txt "  cpu release address 0"
cr=$(printf '\r')
grep -q "Starting kernel.*$cr\$" out.txt || fail "rpi3: serial lines do not end in CR LF"
grep -q "hand-over.*$cr" out.txt && fail "rpi3: the hand-over picture has CR line ends"
# Value fields the command line did not give are not shown as values; text
# from memory is shown with unprintable bytes escaped, never raw.
has "rpi3" out.txt "  kmemsize not given"
has "rpi3" out.txt '  kdx command "g\x01o"'
sed -n '/== hand-over ==/,$p' out.txt | LC_ALL=C grep -q '[^ -~]' \
  && fail "rpi3: the hand-over picture holds raw unprintable bytes"

# Raspberry Pi 4: the revision and RAM answers of the mailbox.
sim "rpi4" 0 --board rpi4 --revision 0xd03115 --ram 1G boot.efi
has "rpi4" out.txt "  Raspberry Pi Model 4B, Rev 1.5, 8192MB, SoC BCM2711 [d03115]"
has "rpi4" out.txt "  RAM: 0000000000000000 - 000000003fffffff"
has "rpi4" out.txt "  RAM: 0000000100000000 - 00000001ffffffff"
has "rpi4" out.txt "base 0xfe215040"
# The modules come after the bootstrapper in the file, so one that holds the
# image info record's magic (here the bare bootstrapper) does not hide the record.
"$zqimage" pack -o nested.efi --bootstrap bare.efi \
  --module kernel:kernel.elf --module module:bare.efi:name=nested
sim "nested" 0 nested.efi
has "nested" out.txt ") \"nested\""

sim "rpi3 ram base" 0 --ram 0x3f000000@0x1000 --load-address 0x10000000 boot.efi
has "rpi3 ram base" out.txt "  RAM: 0000000000001000 - 000000003f000fff"
has "rpi3 ram base" out.txt "  moving module 00 { 10007000-"

# Raspberry Pi 5: everything from the tree the firmware hands over.
sim "rpi5" 0 --board rpi5 --dtb "$fixtures/rpi5_board.dtb" boot.efi
has "rpi5" out.txt "  RAM: 0000000040000000 - 00000000ffffffff"
has "rpi5" out.txt "Arch   atf@0"
has "rpi5" out.txt "Root   dtb"
has "rpi5" out.txt "Module information block at 0x80000: 5 records"
has "rpi5" out.txt "    4 module    [0x3e6ef000, "
has "rpi5" out.txt ") \".fdt\""
has "rpi5" out.txt "irq 153, register shift 0, access 2, base 0x107d001000"
has "rpi5" out.txt "  cpu release address 0xd8"
# Without a tree the Pi 5 boots with the installed one of its first model's
# smallest size (the 2 GB board, a D0 stepping), its memory filled in.
sim "rpi5 alone" 0 --board rpi5 boot.efi
has "rpi5 alone" err.txt "zqsim: note: --board rpi5 alone is the 5-b with 2G"
has "rpi5 alone" out.txt "  RAM: 0000000040000000 - 000000007fffffff"
has "rpi5 alone" out.txt "irq 152, register shift 0, access 2, base 0x107d001000"

# Models of the board catalogue at their sizes sold, with the memory their
# firmware reports: the 16 GB Pi 5's eight ranges, QEMU's Pi 4 as measured,
# the Pi 4's C0 boards by revision. A region the boot writes above the
# memory U-Boot maps is warned about.
sim "5-b 16G" 0 --model 5-b --ram 16G boot.efi
has "5-b 16G" out.txt "  RAM: 0000000380000000 - 00000003ffffffff"
has "5-b 16G" out.txt "  Total RAM: 16380MB"
[ -s err.txt ] && fail "5-b 16G: $(cat err.txt)"
sim "5-b 4G C0" 0 --model 5-b --revision 0xc04170 boot.efi
has "5-b 4G C0" out.txt "  RAM: 0000000040000000 - 00000000ffffffff"
has "5-b 4G C0" out.txt "irq 153, register shift 0"
sim "qemu-raspi4b" 0 --model qemu-raspi4b boot.efi
has "qemu-raspi4b" out.txt "Raspberry Pi Model 4B, Rev 1.5, 2048MB, SoC BCM2711 [b03115]"
has "qemu-raspi4b" out.txt "  RAM: 0000000000000000 - 000000003bffffff"
sim "4-b 8G" 0 --model 4-b --ram 8G boot.efi
has "4-b 8G" out.txt "[d03114]"
sim "cm3" 0 --model cm3 boot.efi
has "cm3" err.txt "zqsim: note: this project does not serve the cm3: its primary UART is the PL011"
# --compare: a board's log (U-Boot's lines first) against the prediction.
sim "prediction" 0 --model 4-b --ram 2G boot.efi
{ printf 'U-Boot 2023.01\r\n\033[6n\r\n'; cat out.txt; } > board.log
sim "compare alike" 0 --compare board.log --model 4-b --ram 2G boot.efi
has "compare alike" out.txt "board.log: every line of the prediction is in the board's log, in order"
sed 's/Total RAM: .*/Total RAM: 1MB/' board.log > ram.log
sim "compare RAM" 5 --compare ram.log --model 4-b --ram 2G boot.efi
has "compare RAM" out.txt "ram.log:"
has "compare RAM" out.txt "  board:        Total RAM: 1MB"
has "compare RAM" out.txt "This usually means the RAM the firmware reported differs from the model's"
sim "compare other size" 5 --compare board.log --model 4-b --ram 4G boot.efi
has "compare other size" out.txt "This usually means the RAM the firmware reported differs"
refused "compare with json" "--compare and --json exclude each other" --compare board.log --json boot.efi
refused "compare without log" "cannot read console log 'none.log'" --compare none.log boot.efi

pack high.efi --cmdline "-modaddr 0x50000000"
sim "above U-Boot's map" 0 --model 5-b --ram 4G high.efi
has "above U-Boot's map" err.txt "zqsim: warning: the region 'Module' ["
has "above U-Boot's map" err.txt "] lies above 0x40000000, where U-Boot's page tables map no memory"

# A real Raspberry Pi 3 tree handed to the Pi 5 board: four processors on
# four release addresses, the first one used. The real Pi 4 tree's memory
# node has size 0, which stops the boot.
sim "real pi3 tree" 0 --board rpi5 --dtb "$board_dtbs/bcm2837-rpi-3-b.dtb" boot.efi
has "real pi3 tree" out.txt "  RAM: 0000000000000000 - 000000003fffffff"
has "real pi3 tree" out.txt "DT[cpu@3]: Sorry: Target uses core-specific CPU release addresses"
has "real pi3 tree" out.txt "  cpu release address 0xd8"
sim "real pi4 tree" 2 --board rpi5 --dtb "$board_dtbs/bcm2711-rpi-4-b.dtb" boot.efi
has "real pi4 tree" out.txt "Assertion \`size > 0' failed."

# A tree that is whole but not sound reaches the board, which refuses it.
cp "$fixtures/rpi5_board.dtb" badmagic.dtb
printf 'X' | dd of=badmagic.dtb bs=1 count=1 conv=notrunc 2> /dev/null
sim "bad magic" 2 --board rpi5 --dtb badmagic.dtb boot.efi
has "bad magic" out.txt "DT: FDT sanity check failed: FDT_ERR_BADMAGIC (-9)"

# The Pi 3/4: a tree stands in U-Boot's configuration table, where only
# "-passfdt" looks: it goes to the root task as the last module, reserved;
# "-reservefw" reserves what U-Boot uses, its area at the top of the bank.
pack firmware.efi --cmdline "-passfdt -reservefw"
sim "passfdt" 0 --dtb "$board_dtbs/bcm2837-rpi-3-b.dtb" firmware.efi
has "passfdt" out.txt "Module information block at 0x1000: 5 records"
has "passfdt" out.txt "    4 module    [0x7f00000, "
has "passfdt" out.txt ") \".fdt\""
has "passfdt" out.txt "Root   dtb"
has "passfdt" out.txt "    [ 3ab3b000,  3bffffff] {  14c5000} Arch   firmware"
sim "tree unasked" 0 --dtb "$board_dtbs/bcm2837-rpi-3-b.dtb" boot.efi
grep -q '".fdt"\|Root   dtb' out.txt && fail "tree unasked: the tree was handed over: $(cat out.txt)"
sim "passfdt without tree" 0 --board rpi4 firmware.efi
has "passfdt without tree" out.txt "  WARNING: -passfdt: the firmware hands over no device tree"

# Keys typed on the serial line; "-wait" takes the first.
sim "keys" 0 --key x --key 0x0d --key 13 wait.efi
has "keys" out.txt "Zq Bootstrapper is waiting for key input to continue..."
has "keys" out.txt "  Starting kernel"

# --version: the project's version and the build line; --option=value works
# as --option value does.
sim "--version" 0 --version
grep -qE '^zqsim [0-9]+\.[0-9]+\.[0-9]+$' out.txt || fail "--version: $(cat out.txt)"
has "--version" out.txt "Build: #"
sim "--board=rpi4" 0 --board=rpi4 --revision=0xd03115 --ram=1G boot.efi
has "--board=rpi4" out.txt "  Raspberry Pi Model 4B, Rev 1.5, 8192MB, SoC BCM2711 [d03115]"

# --json: one object, read back here: how the boot ended, the firmware's
# placement, the info page and its descriptors, the module records with the
# digests of their contents as handed over, the options record.
sim "json" 0 --json boot.efi
jq -e . out.txt > /dev/null || fail "json: not JSON: $(head -c 300 out.txt)"
json() { jq -r "$1" out.txt; }
[ "$(json .end)" = handover ] || fail "json: end $(json .end)"
[ "$(json .exit_status)" = 0 ] || fail "json: exit_status $(json .exit_status)"
[ "$(json .board)" = rpi3 ] || fail "json: board $(json .board)"
json .serial | grep -q "Starting kernel ombrel" || fail "json: serial line missing"
[ "$(json '.firmware.ram[0].end')" = $((0x3c000000)) ] || fail "json: firmware RAM"
[ "$(json '.firmware.image.end')" -le $((0x3ab3b000)) ] || fail "json: image past U-Boot's area"
[ "$(json '.handover.nodes[0].info_page.address')" = $((0x201000)) ] || fail "json: info page"
[ "$(json '.handover.nodes[0].info_page.descriptors[0].type_name')" = conventional ] \
  || fail "json: first descriptor"
[ "$(json '.handover.module_block.count')" = 4 ] || fail "json: module count"
[ "$(json '.handover.module_block.modules[0].kind')" = kernel ] || fail "json: kernel record"
[ "$(json '.handover.module_block.modules[3].md5')" = "$(md5sum < anchor.elf | cut -d' ' -f1)" ] \
  || fail "json: rom/config's digest is not its file's"
[ "$(json '.handover.nodes[0].options.kmemsize')" = null ] || fail "json: kmemsize given"
[ "$(json '.handover.nodes[0].options.serial.base')" = $((0x3f215040)) ] || fail "json: serial base"
[ "$(json '.firmware.name')" = u-boot-2023.01 ] || fail "json: firmware $(json .firmware.name)"

# --firmware: the loading of each U-Boot as measured, the default the card's:
# U-Boot 2025.01 reads the file into pages right below its area and puts the
# image below them; on the Pi 5 it is the only firmware and the default.
sim "firmware 2025.01" 0 --json --firmware u-boot-2025.01 boot.efi
[ "$(json '.firmware.name')" = u-boot-2025.01 ] || fail "2025.01: firmware $(json .firmware.name)"
file_pages=$(( ($(stat -c %s boot.efi) + 4095) / 4096 * 4096 ))
[ "$(json '.firmware.image.end')" = $((0x3aaf9000 - file_pages)) ] ||
  fail "2025.01: image ends at $(json '.firmware.image.end')"
sim "Pi 5 default firmware" 0 --json --board rpi5 --dtb "$fixtures/rpi5_board.dtb" boot.efi
[ "$(json '.firmware.name')" = u-boot-2025.01 ] || fail "Pi 5: firmware $(json .firmware.name)"
[ "$(json '.firmware.image.end + '"$file_pages")" -le "$(json '.firmware.device_tree.start')" ] ||
  fail "Pi 5: the image and its file's pages reach the tree"

sim "json reset" 2 --json --board rpi5 --dtb badmagic.dtb boot.efi
[ "$(jq -r .end out.txt)" = reset ] || fail "json reset: end $(jq -r .end out.txt)"
[ "$(jq -r .handover out.txt)" = null ] || fail "json reset: a hand-over"

# Output that cannot be written (standard output on a full disk) is an
# error, whatever the boot did: exit status 1 and a message.
for args in "boot.efi" "--json boot.efi" "--board rpi5 --dtb badmagic.dtb boot.efi"; do
  status=0
  # shellcheck disable=SC2086 # ARGS are split on purpose
  "$zqsim" $args > /dev/full 2> err.txt || status=$?
  [ "$status" -eq 1 ] || fail "zqsim $args > /dev/full: exit status $status, not 1"
  has "zqsim $args > /dev/full" err.txt "zqsim: cannot write standard output"
done

# --gdb-script: the addresses a debugger needs as gdb variables, the same as
# the JSON's; every ELF module the boot loaded has its relocation offset.
sim "gdb script" 0 --json --gdb-script boot.gdb boot.efi
gdb_var() { sed -n "s/^set \$zq_$1 = //p" boot.gdb; }
[ "$(json '[.handover.elf_modules[].kind] | join(" ")')" = "kernel rootpager roottask" ] ||
  fail "json: ELF modules $(json '[.handover.elf_modules[].kind] | join(" ")')"
for pair in "bootstrap_load .firmware.image.start" "kernel_entry .handover.entry" \
            "info_page .handover.nodes[0].info_page.address" \
            "kernel_offset .handover.relocation_offset" \
            "rootpager_offset .handover.elf_modules[1].relocation_offset" \
            "roottask_offset .handover.elf_modules[2].relocation_offset"; do
  value=$(gdb_var "${pair% *}")
  [ -n "$value" ] && [ $((value)) = "$(json "${pair#* }")" ] ||
    fail "gdb script: \$zq_${pair% *} is '$value', the JSON's ${pair#* } $(json "${pair#* }")"
done
[ "$(json '.handover.elf_modules[0].entry - .handover.elf_modules[0].relocation_offset')" = \
  $((0x200040)) ] || fail "json: the kernel's entry less its offset is not its file's"
# A boot that does not reach the kernel still gives the load address.
sim "gdb script, reset" 2 --board rpi5 --dtb badmagic.dtb --gdb-script reset.gdb boot.efi
grep -q '^set \$zq_bootstrap_load = 0x' reset.gdb || fail "gdb script, reset: $(cat reset.gdb)"
grep -q 'kernel_entry' reset.gdb && fail "gdb script, reset: a kernel entry: $(cat reset.gdb)"

# --svg: a picture of the memory, well-formed, with the hand-over's regions
# labelled, beside the usual output: every RAM bank the kernel is given (the
# Pi 4's above 1 GiB too), a legend with every descriptor type, the kernel's
# segments as the kernel's, the firmware's area. Rendered to PNG, it is a
# whole image; no stretch, not even the image as loaded, takes over the
# picture.
sim "svg" 0 --svg memory.svg boot.efi
has "svg" out.txt "== hand-over =="
xmllint --noout memory.svg || fail "svg: not well-formed XML"
for label in "RAM [0x0, 0x3c000000)" "kernel ombrel" "rootpager anchor.elf" "module rom/config" \
             "module list" "image as loaded" "kernel (reserved)" "firmware: boot services data" \
             "1 conventional: RAM" "2 reserved: the kernel's segments" "3 dedicated:" "13 info:" \
             "14 bootloader:" "15 arch:"; do
  has "svg" memory.svg "$label"
done
sim "svg rpi4" 0 --model 4-b --revision 0xc03114 --svg memory4.svg boot.efi
has "svg rpi4" memory4.svg "RAM [0x4c000000, 0xfc000000)"
for svg in memory.svg memory4.svg; do
  rsvg-convert -o "${svg%.svg}.png" "$svg" || fail "$svg: rsvg-convert failed"
  size=$(python3 "$(dirname "$0")/png_wellformed.py" "${svg%.svg}.png") || fail "$svg: PNG: $size"
  svg_size=$(xmllint --xpath 'concat(string(/*/@width), " ", string(/*/@height))' "$svg")
  [ "$size" = "$svg_size" ] || fail "$svg: PNG of $size, the picture is $svg_size"
  image_height=$(xmllint --xpath "string(//*[local-name()='g'][starts-with(*[local-name()='title'], 'image as loaded')]/*[local-name()='rect']/@height)" "$svg")
  awk -v h="$image_height" -v all="${svg_size#* }" 'BEGIN { exit !(h > 0 && h < all / 5) }' ||
    fail "$svg: the image as loaded is $image_height of $svg_size high"
done
refused "svg unwritable" "cannot write 'nodir/m.svg'" --svg nodir/m.svg boot.efi

# The Pi 5: --ram fills the tree's memory node as the firmware does; a tree
# whose node has size 0 (the real Pi 4 tree's) earns a note, and with --ram
# it boots.
sim "rpi5 ram" 0 --board rpi5 --ram 2G --dtb "$fixtures/rpi5_board.dtb" boot.efi
has "rpi5 ram" out.txt "  RAM: 0000000000000000 - 000000007fffffff"
grep -q "RAM: 0000000040000000" out.txt && fail "rpi5 ram: the tree's own RAM is still there"
sim "unfilled tree" 2 --board rpi5 --dtb "$board_dtbs/bcm2711-rpi-4-b.dtb" boot.efi
has "unfilled tree" err.txt "zqsim: note: the memory node of"
has "unfilled tree" err.txt "has size 0"
sim "unfilled tree filled" 0 --board rpi5 --ram 1G --dtb "$board_dtbs/bcm2711-rpi-4-b.dtb" boot.efi
has "unfilled tree filled" out.txt "  RAM: 0000000000000000 - 000000003fffffff"
grep -q "note" err.txt && fail "unfilled tree filled: a note although --ram filled the node"

# Refused inputs.
head -c 100 "$fixtures/rpi5_board.dtb" > truncated.dtb
refused "truncated tree" "device tree 'truncated.dtb' is truncated: its header gives" \
  --board rpi5 --dtb truncated.dtb boot.efi
: > empty.dtb
refused "empty tree" "device tree 'empty.dtb' is empty" --board rpi3 --dtb empty.dtb boot.efi
refused "missing tree" "cannot read device tree 'none.dtb': No such file" \
  --board rpi5 --dtb none.dtb boot.efi
refused "device as tree" "cannot read device tree '/dev/zero': not a regular file" \
  --board rpi5 --dtb /dev/zero boot.efi
refused "device as image" "cannot read image '/dev/zero': not a regular file" /dev/zero
refused "missing image" "cannot read image 'none.efi': No such file" none.efi
mkdir -p adir
refused "directory as image" "cannot read image 'adir': Is a directory" adir
refused "unpacked image" "zqsim: 'bare.efi': the image has not been packed" bare.efi
refused "Pi 3 revision on a Pi 5" "--revision: 0xa02082 is no revision of the 5-b" \
  --board rpi5 --revision 0xa02082 --dtb "$fixtures/rpi5_board.dtb" boot.efi
refused "unknown model" "--model: unknown model '6-b' (3-b, 3-b-plus," --model 6-b boot.efi
refused "size not sold" "--ram: the 5-b is sold with 2G, 4G, 8G, 16G" --model 5-b --ram 3G boot.efi
refused "model of another board" "--model: the 4-b is a rpi4 board, not rpi5" \
  --board rpi5 --model 4-b boot.efi
refused "revision of another size" "--revision: 0xc04170 is a 4G board, not 8G" \
  --model 5-b --revision 0xc04170 --ram 8G boot.efi
refused "tree not a tree" "'badmagic.dtb': not a device tree" --model 5-b --dtb badmagic.dtb boot.efi
refused "unknown board" "unknown board 'rpi2'" --board rpi2 boot.efi
refused "unknown firmware" "--firmware: unknown firmware 'edk2-2025.02' (u-boot-2023.01 or u-boot-2025.01)" \
  --firmware edk2-2025.02 boot.efi
refused "old U-Boot on a Pi 5" "--firmware: u-boot-2023.01 has no build for the Raspberry Pi 5" \
  --board rpi5 --firmware u-boot-2023.01 --dtb "$fixtures/rpi5_board.dtb" boot.efi
refused "bad revision" "--revision: not a number: 'abc'" --revision abc boot.efi
refused "wide revision" "--revision: larger than 32 bits" --revision 0x100000000 boot.efi
refused "bad ram" "--ram: not SIZE[@BASE]: '1T'" --ram 1T boot.efi
# An error is one line after the program's name, with exit status 1 whatever
# it is (2 to 4 tell how a boot ended); only what CLI11 refuses names the help.
[ "$(cat err.txt)" = "zqsim: --ram: not SIZE[@BASE]: '1T'" ] || fail "bad ram: $(cat err.txt)"
refused "wide ram" "--ram: size or base larger than 32 bits" --ram 4G boot.efi
refused "wide ram base" "--ram: size or base larger than 32 bits" --ram 1G@0x100000000 boot.efi
refused "bad key" "--key: not a character code: '300'" --key 300 boot.efi
refused "unaligned load" "--load-address: not a multiple of 4096" --load-address 0x1234 boot.efi
refused "no value" "--board: 1 required BOARD missing" boot.efi --board
refused "unknown option" "unknown option '--bored'" --bored rpi3 boot.efi
[ "$(cat err.txt)" = "$(printf "zqsim: unknown option '--bored'\nTry 'zqsim --help'.")" ] ||
  fail "unknown option: $(cat err.txt)"
refused "no image" "no image given" --board rpi3
refused "two images" "more than one image" boot.efi wait.efi

refused "load past the RAM" "do not lie in the board's RAM" --load-address 0x3bfff000 boot.efi

# A boot that touches RAM the board lacks (here the command line gives it)
# ends with status 4 and the first address it found empty, never with a crash
# of the simulator (nor a write to its own memory): inside the simulator's
# window over the 40-bit physical address space, above it (presetting, and a
# root task linked there), and a fill that starts in RAM and runs past the
# window's end (on a Pi 5 whose tree gives 1 TiB).
# outside WHAT ADDRESS CMDLINE ROOT_TASK ZQSIM_ARGS...
outside() {
  what=$1; address=$2; cmdline=$3; root_task=$4; shift 4
  "$zqimage" pack -o outside.efi --bootstrap bare.efi \
    --cmdline "-mem=32M@0 -mem=16M@0x3a000000 $cmdline" \
    --module kernel:kernel.elf --module rootpager:anchor.elf --module roottask:"$root_task"
  sim "$what" 4 "$@" outside.efi
  has "$what" err.txt "zqsim: the boot touched $address, where the simulated board has neither RAM nor a device"
}
outside "outside the RAM" 0x7f0000000 "-mem=16M@0x7f0000000 -presetmem=0x55" roottask.elf
outside "preset above the window" 0x100000000000 "-mem=16M@0x100000000000 -presetmem=1" \
  roottask.elf
outside "segment above the window" 0x100000000000 "-mem=16M@0x100000000000" high.elf
outside "preset across the window's end" 0x10000000000 "-mem=32M@0xffff000000 -presetmem=0x55" \
  roottask.elf --board rpi5 --dtb "$fixtures/rpi5_board.dtb" --ram 1024G --load-address 0x3a000000

end_checks "zqsim command line"
