#!/bin/sh
# shellcheck disable=SC2086 # $m and $args are option lists split into words on purpose (sh has no arrays)
# The image builder's command line: a pack/list/verify round trip over a bare
# bootstrapper stand-in, and every refused input, each leaving no output.
# Usage: zqimage_cli.sh ZQIMAGE MAKE_BARE_IMAGE MAKE_PAYLOADS JSON_VALUE WORKDIR
set -eu
zqimage=$1
make_bare=$2
make_payloads=$3
json_value=$4
work=$5
. "$(dirname "$0")/checks.sh"
begin_checks "$work"

"$make_bare" bare.efi
printf 'KERNELMARKER-and-some-kernel-bytes' > ombrel.elf
head -c 9000 /dev/zero | tr '\0' 'r' > roottask.elf
printf 'pager' > anchor.elf
printf 'config line\n' > config.txt
: > empty.bin

# --help documents every command and every module option.
"$zqimage" --help > help.txt || fail "--help: exit status"
for word in pack list verify check extract --strict --json --index --config --bootstrap --cmdline --image-attr --module \
            kernel roottask root-task rootpager anchor module name= cmdline= nodes= reloc= \
            SOURCE_DATE_EPOCH; do
  grep -q -- "$word" help.txt || fail "--help does not mention $word"
done

# Each subcommand has its own help; --version gives the version and the
# build line.
"$zqimage" pack --help > pack-help.txt || fail "pack --help: exit status"
for word in "Usage: zqimage pack" --output --bootstrap --cmdline --image-attr --module \
            name= cmdline= nodes= reloc=; do
  grep -q -- "$word" pack-help.txt || fail "pack --help does not mention $word"
done
"$zqimage" list --help > list-help.txt || fail "list --help: exit status"
grep -q "Usage: zqimage list \[OPTIONS\] IMAGE" list-help.txt || fail "list --help: $(cat list-help.txt)"
grep -q -- "--module" list-help.txt && fail "list --help shows pack's options"
"$zqimage" --version > version.txt || fail "--version: exit status"
grep -q -x "zqimage [0-9]*\.[0-9]*\.[0-9]*" version.txt || fail "--version: $(cat version.txt)"
grep -q "^Build: #" version.txt || fail "--version has no build line: $(cat version.txt)"

# Wrong usage: exit status 2 and a message naming the bad argument.
while IFS='|' read -r pattern args; do
  status=0
  "$zqimage" $args > /dev/null 2> stderr.txt || status=$?
  [ "$status" -eq 2 ] || fail "zqimage $args: exit status $status, not 2"
  grep -q -- "$pattern" stderr.txt || fail "zqimage $args: no '$pattern' in: $(cat stderr.txt)"
done <<'EOF_USAGE'
no command|
unknown command 'packk'|packk -o x.efi
--bogus|pack --bogus -o x.efi
Try 'zqimage pack --help'|pack --bogus -o x.efi
--output|pack --bootstrap bare.efi -o
no bare bootstrapper|pack -o x.efi
IMAGE is required|list
not expected: two.efi|verify one.efi two.efi
expected KIND:FILE|pack -o x.efi --bootstrap bare.efi --module kernel
expected KEY=VALUE|pack -o x.efi --bootstrap bare.efi --image-attr novalue
EOF_USAGE
[ -e x.efi ] && fail "a refused command line wrote x.efi"

# Round trip.
# $runner, when set, runs the pack somewhere else (see below).
pack() {
  ${runner:-} env SOURCE_DATE_EPOCH=86400 "$zqimage" pack -o "$1" --bootstrap bare.efi \
    --cmdline "-modaddr 0x2000000 -wait" --image-attr zqi:info-url=https://example.invalid/ \
    --module kernel:ombrel.elf:cmdline="ombrel -nokdx" \
    --module anchor:anchor.elf \
    --module root-task:roottask.elf:nodes=0-3:7:cmdline="roottask a:b" \
    --module module:config.txt:name=rom/config:reloc=1
}
pack boot.efi || fail "pack: exit status"
[ -s boot.efi ] || fail "pack: no output"
ls boot.efi.* > /dev/null 2>&1 && fail "pack: temporary file left"

"$zqimage" list boot.efi > list.txt || fail "list: exit status"
for line in \
  "  zqi:creation-date        1970-01-02T00:00:00Z" \
  "  zqi:creation-name        zqimage" \
  "  zqi:uefi                 1" \
  "  zqi:info-url             https://example.invalid/" \
  "Bootstrapper command line: -modaddr 0x2000000 -wait" \
  "Modules: 4" \
  "  \[0\] kernel    ombrel.elf               34 bytes" \
  "      cmdline:    ombrel -nokdx" \
  "  \[1\] rootpager anchor.elf               5 bytes" \
  "      cmdline:    anchor.elf" \
  "  \[2\] roottask  roottask.elf             9000 bytes" \
  "      cmdline:    roottask a:b" \
  "      attribute:  nodes=0-3:7" \
  "  \[3\] module    rom/config               12 bytes" \
  "      cmdline:    rom/config" \
  "      md5:        $(md5sum config.txt | cut -c1-32)" \
  "      attribute:  reloc=1"; do
  grep -q -x -- "$line" list.txt || fail "list: no line '$line' in: $(cat list.txt)"
done

# list --json holds the same, read back through a JSON parser.
"$zqimage" list --json boot.efi > list.json || fail "list --json: exit status"
"$json_value" /image_attributes/0/key /image_attributes/0/value /image_attributes/3/value \
  /bootstrap_cmdline /modules/0/index /modules/0/kind /modules/0/name /modules/0/cmdline \
  /modules/0/size /modules/1/kind /modules/2/kind /modules/2/cmdline /modules/2/attributes/0/key \
  /modules/2/attributes/0/value /modules/3/name /modules/3/md5 /modules/3/size_uncompressed \
  /modules/3/md5_compressed < list.json > values.txt || fail "list --json: $(cat list.json)"
printf '%s\n' zqi:creation-date 1970-01-02T00:00:00Z https://example.invalid/ \
  "-modaddr 0x2000000 -wait" 0 kernel ombrel.elf "ombrel -nokdx" 34 rootpager roottask \
  "roottask a:b" nodes 0-3:7 rom/config "$(md5sum config.txt | cut -c1-32)" 12 \
  d41d8cd98f00b204e9800998ecf8427e > expected.txt
cmp -s values.txt expected.txt || fail "list --json: $(diff expected.txt values.txt)"
for field in end_of_bootstrapper attribute_block_offset module_information_offset; do
  value=$("$json_value" "/$field" < list.json)
  grep -q "$(printf '0x%x' "$value")\$" list.txt || fail "list --json: $field $value not in list"
done

# A name that is not UTF-8 still gives a JSON document.
"$zqimage" pack -o latin1.efi --bootstrap bare.efi --module "kernel:ombrel.elf:name=$(printf 'caf\351')" \
  2> /dev/null || fail "pack latin1: exit status"
"$zqimage" list --json latin1.efi > latin1.json || fail "list --json latin1: exit status"
[ "$("$json_value" /modules/0/name < latin1.json)" = "$(printf 'caf\357\277\275')" ] \
  || fail "list --json latin1: $(cat latin1.json)"

# extract gives every module back as it went in, or one with --index; a
# module's name never leads out of the directory.
"$zqimage" extract boot.efi out > extract.txt || fail "extract: exit status"
for pair in 0-ombrel.elf:ombrel.elf 1-anchor.elf:anchor.elf 2-roottask.elf:roottask.elf \
            3-rom_config:config.txt; do
  cmp -s "out/${pair%%:*}" "${pair#*:}" || fail "extract: out/${pair%%:*} differs from ${pair#*:}"
  grep -q -x "out/${pair%%:*}" extract.txt || fail "extract: $(cat extract.txt)"
done
"$zqimage" extract --index=2 boot.efi one > /dev/null || fail "extract --index: exit status"
[ "$(ls one)" = 2-roottask.elf ] || fail "extract --index: $(ls one)"
"$zqimage" pack -o escape.efi --bootstrap bare.efi --module kernel:ombrel.elf:name=../../escaped \
  2> /dev/null || fail "pack escape: exit status"
"$zqimage" extract escape.efi jail/inner > /dev/null 2>&1 && fail "extract into a missing parent"
mkdir jail
"$zqimage" extract escape.efi jail/inner > /dev/null || fail "extract escape: exit status"
[ "$(ls jail/inner)" = 0-.._.._escaped ] || fail "extract escape: $(ls -R jail)"
expect_error "extract index" "'boot.efi' has no module 4 (it holds 4)" out.efi \
  extract --index 4 boot.efi none
[ -e none ] && fail "extract of a missing index made its directory"
expect_error "extract into a file" "cannot make directory 'config.txt'" out.efi \
  extract boot.efi config.txt

"$zqimage" verify boot.efi > verify.txt || fail "verify: exit status"
grep -q -x "boot.efi: the module information lies inside the module area, and the digests of all 4 modules match their contents" \
  verify.txt || fail "verify: $(cat verify.txt)"

pack again.efi
cmp -s boot.efi again.efi || fail "pack is not reproducible under SOURCE_DATE_EPOCH"
# The same bytes for another user on another host: under SOURCE_DATE_EPOCH
# the image records neither. The other host is a host name namespace of its
# own where the system grants unprivileged ones (its user is root there).
grep -q -a -e zqi:creation-host -e zqi:creation-user boot.efi &&
  fail "a reproducible pack records the host or the user"
elsewhere() {
  USER=someone-else LOGNAME=someone-else \
    unshare --user --map-root-user --uts sh -c 'hostname zq-other-host && exec "$@"' sh "$@"
}
if unshare --user --map-root-user --uts true 2> /dev/null; then
  runner=elsewhere pack elsewhere.efi || fail "pack on another host: exit status"
  cmp -s boot.efi elsewhere.efi || fail "pack on another host gives other bytes"
else
  runner="env USER=someone-else LOGNAME=someone-else" pack elsewhere.efi ||
    fail "pack as another user: exit status"
  cmp -s boot.efi elsewhere.efi || fail "pack as another user gives other bytes"
fi

# An image description file gives the same image as the command line; its
# files are found from its own folder, wherever zqimage runs.
mkdir -p desc elsewhere
cat > desc/image.toml <<'EOF_TOML'
bootstrap = "../bare.efi"
cmdline = "-modaddr 0x2000000 -wait"

[[module]]
kind = "kernel"
file = "../ombrel.elf"
cmdline = "ombrel -nokdx"

[[module]]
kind = "anchor"
file = "../anchor.elf"

[[module]]
kind = "root-task"
file = "../roottask.elf"
nodes = "0-3:7"
cmdline = "roottask a:b"

[[module]]
kind = "module"
file = "../config.txt"
name = "rom/config"
reloc = "1"
EOF_TOML
(cd elsewhere && SOURCE_DATE_EPOCH=86400 "$zqimage" pack -o ../described.efi --config ../desc/image.toml \
  --image-attr zqi:info-url=https://example.invalid/ 2> /dev/null) || fail "pack --config: exit status"
cmp -s boot.efi described.efi || fail "pack --config differs from the command-line form"
# The command line's --cmdline replaces the file's; its modules follow the file's.
"$zqimage" pack -o mixed.efi --config desc/image.toml --cmdline -wait --module module:empty.bin:name=x \
  > /dev/null 2>&1 && fail "pack --config with an empty module succeeded"
"$zqimage" pack -o mixed.efi --config desc/image.toml --cmdline -wait --module module:anchor.elf:name=last \
  2> /dev/null || fail "pack --config mixed: exit status"
"$zqimage" list mixed.efi > mixed.txt
grep -q -x "Bootstrapper command line: -wait" mixed.txt || fail "--config mixed: $(cat mixed.txt)"
grep -q "^  \[4\] module    last " mixed.txt || fail "--config mixed: $(cat mixed.txt)"
while IFS='|' read -r pattern text; do
  printf '%b' "$text" > bad.toml
  expect_error "--config $text" "$pattern" out.efi pack -o out.efi --config bad.toml
done <<'EOF_BAD'
'bad.toml' line 2: unknown key 'fiel' (kind, file, name, cmdline, nodes, reloc)|[[module]]\nfiel = "x"\n
'bad.toml' line 1: 'bootstrap' must be a string|bootstrap = 3\n
'bad.toml' line 1: unknown key 'output'|output = "x.efi"\n
'bad.toml' line 3: unknown module kind 'kernal'|\n[[module]]\nkind = "kernal"\nfile = "x"\n
'bad.toml' line 1: module without 'file'|[[module]]\nkind = "kernel"\n
'bad.toml' line 1: 'module' must be tables|module = 1\n
'bad.toml' line 1:|bootstrap = \n
cannot read module file 'missing.elf'|bootstrap = "bare.efi"\n[[module]]\nkind = "kernel"\nfile = "missing.elf"\n
EOF_BAD
expect_error "--config missing" "cannot read image description 'none.toml'" out.efi \
  pack -o out.efi --config none.toml

# --option=value is the same as --option value, a value beginning with "-"
# included.
SOURCE_DATE_EPOCH=86400 "$zqimage" pack --output=equals.efi --bootstrap=bare.efi \
  "--cmdline=-modaddr 0x2000000 -wait" --image-attr=zqi:info-url=https://example.invalid/ \
  "--module=kernel:ombrel.elf:cmdline=ombrel -nokdx" --module=anchor:anchor.elf \
  "--module=root-task:roottask.elf:nodes=0-3:7:cmdline=roottask a:b" \
  --module=module:config.txt:name=rom/config:reloc=1 || fail "pack --option=value: exit status"
cmp -s boot.efi equals.efi || fail "pack --option=value differs from --option value"
"$zqimage" pack -o wait.efi --bootstrap bare.efi --cmdline -wait --module kernel:ombrel.elf \
  || fail "pack --cmdline -wait: exit status"
"$zqimage" list wait.efi | grep -q -x "Bootstrapper command line: -wait" \
  || fail "--cmdline -wait: $("$zqimage" list wait.efi)"

# A module may hold anything, the record's magic too (here: the bare
# bootstrapper packed as a data module); the image still reads back.
"$zqimage" pack -o nested.efi --bootstrap bare.efi --module kernel:ombrel.elf \
  --module module:bare.efi \
  || fail "pack with the bare image as a module: exit status"
"$zqimage" verify nested.efi > verify.txt 2>&1 || fail "verify nested: $(cat verify.txt)"
grep -q "all 2 modules match" verify.txt || fail "verify nested: $(cat verify.txt)"

# A changed contents byte fails verification, naming the module.
cp boot.efi spoiled.efi
at=$(grep -obUa KERNELMARKER spoiled.efi | head -n 1 | cut -d: -f1)
printf 'k' | dd of=spoiled.efi bs=1 seek="$at" conv=notrunc 2> /dev/null
if "$zqimage" verify spoiled.efi > /dev/null 2> stderr.txt; then
  fail "verify accepted a changed module"
fi
grep -q "module 0 'ombrel.elf': digest" stderr.txt || fail "verify: $(cat stderr.txt)"

# Checks: a sound image has no findings; the round trip's image, whose
# programs are no ELF files, has some. pack warns and writes the image,
# pack --strict refuses to, and check exits 1.
mkdir elf
"$make_payloads" elf
"$zqimage" pack -o sound.efi --bootstrap bare.efi --cmdline "-modaddr 0x2000000" \
  --module kernel:elf/kernel.elf --module rootpager:elf/anchor.elf \
  --module roottask:elf/roottask.elf \
  --module module:config.txt 2> stderr.txt || fail "pack sound: exit status"
[ -s stderr.txt ] && fail "pack sound: $(cat stderr.txt)"
"$zqimage" check sound.efi > stdout.txt 2>&1 || fail "check sound: $(cat stdout.txt)"
grep -q "^sound.efi: no findings in the image; .* is judged with --board BOARD or --model MODEL$" stdout.txt ||
  fail "check sound: $(cat stdout.txt)"
status=0
"$zqimage" check boot.efi > /dev/null 2> stderr.txt || status=$?
[ "$status" -eq 1 ] || fail "check with findings: exit status $status, not 1"
grep -q "^zqimage: 'boot.efi': module 0 'ombrel.elf' (kernel): the boot refuses the file (no ELF executable)" \
  stderr.txt || fail "check: $(cat stderr.txt)"
# check --board: the image boots on each board's simulated firmware (the
# Pi 5's tree from zqimage's data directory, or --dtb). 200 modules are more
# than the module list holds: check says so without a board, and the board's
# boot stops at the assertion.
for board in rpi3 rpi4 rpi5; do
  "$zqimage" check --board $board sound.efi > stdout.txt 2>&1 || fail "check --board $board: $(cat stdout.txt)"
  grep -q -x "sound.efi: no findings" stdout.txt || fail "check --board $board: $(cat stdout.txt)"
done
many=
for _ in $(seq 197); do many="$many --module module:config.txt"; done
# shellcheck disable=SC2086 # the module options are split on purpose
"$zqimage" pack -o many.efi --bootstrap bare.efi --module kernel:elf/kernel.elf \
  --module rootpager:elf/anchor.elf --module roottask:elf/roottask.elf $many 2> stderr.txt
grep -qF "200 modules, the module list holds 128 records" stderr.txt || fail "pack many: $(cat stderr.txt)"
status=0
"$zqimage" check --board rpi4 many.efi > /dev/null 2> stderr.txt || status=$?
[ "$status" -eq 1 ] || fail "check --board many: exit status $status, not 1"
grep -qF "zqimage: 'many.efi': on the rpi4: the module list holds 128 records, and this boot makes more (the image's modules and the board's own, such as the Raspberry Pi 5's device tree): pack fewer modules; the boot stops with \"pkg/bootstrap/server/src/startup:" stderr.txt \
  || fail "check --board many: $(cat stderr.txt)"
grep -qF "Assertion \`mbi->mods_count <= 128' failed.\"" stderr.txt || fail "check --board many: $(cat stderr.txt)"
# 128 modules are too many only where the board adds a record of its own
# (the Pi 5's tree): an image for the Pi 3/4 says so with --board.
full=
for _ in $(seq 125); do full="$full --module module:config.txt"; done
full_modules="--module kernel:elf/kernel.elf --module rootpager:elf/anchor.elf --module roottask:elf/roottask.elf $full"
# shellcheck disable=SC2086 # the module options are split on purpose
expect_error "strict, 128 modules for every board" "128 modules fill the module list's 128 records" \
  full.efi pack --strict -o full.efi --bootstrap bare.efi $full_modules
# shellcheck disable=SC2086
"$zqimage" pack --strict --board rpi3 --board rpi4 -o full.efi --bootstrap bare.efi $full_modules \
  2> stderr.txt || fail "pack --strict for the Pi 3/4: $(cat stderr.txt)"
[ -s stderr.txt ] && fail "pack --strict for the Pi 3/4 warns: $(cat stderr.txt)"
"$zqimage" check --board rpi3 full.efi > stdout.txt 2>&1 || fail "check --board rpi3 of 128: $(cat stdout.txt)"
status=0
"$zqimage" check --board rpi5 full.efi > /dev/null 2> stderr.txt || status=$?
[ "$status" -eq 1 ] || fail "check --board rpi5 of 128: exit status $status, not 1"
grep -qF "the module list holds 128 records, and this boot makes more" stderr.txt ||
  fail "check --board rpi5 of 128: $(cat stderr.txt)"
# shellcheck disable=SC2086
expect_error "pack --board unknown" "--board: no model of the family 'rpi2'" full.efi \
  pack --board rpi2 -o full.efi --bootstrap bare.efi $full_modules
"$zqimage" check --board rpi4 --firmware u-boot-2025.01 sound.efi > stdout.txt 2>&1 ||
  fail "check --board --firmware: $(cat stdout.txt)"
expect_error "check --board, firmware for another board" \
  "--firmware: u-boot-2023.01 has no build for the Raspberry Pi 5" none.out \
  check --board rpi5 --firmware u-boot-2023.01 sound.efi
# A zqimage whose data directory is missing still does all that needs no
# board catalogue; --firmware, whose choices are the catalogue's card
# firmwares, fails naming the file it looked for.
mkdir -p nodata/bin
cp "$zqimage" nodata/bin/zqimage
nodata/bin/zqimage --help > stdout.txt 2>&1 || fail "--help without a data directory: $(cat stdout.txt)"
nodata/bin/zqimage list sound.efi > stdout.txt 2>&1 ||
  fail "list without a data directory: $(cat stdout.txt)"
status=0
nodata/bin/zqimage check --board rpi4 --firmware u-boot-2025.01 sound.efi > /dev/null 2> stderr.txt ||
  status=$?
[ "$status" -eq 1 ] || fail "--firmware without a data directory: exit status $status, not 1"
grep -qxF "zqimage: error: cannot read the board catalogue '$(cd nodata && pwd -P)/share/zqimage/boards.json'" \
  stderr.txt || fail "--firmware without a data directory: $(cat stderr.txt)"
# --data-dir names a whole data directory, its board catalogue too: sdcard
# and check-card of such a zqimage read the catalogue there.
data=$(dirname "$(readlink -f "$zqimage")")/../share/zqimage
nodata/bin/zqimage sdcard --force --board rpi3 --firmware u-boot-2023.01 --data-dir "$data" \
  -o card.img sound.efi > stdout.txt 2>&1 || fail "sdcard --data-dir without a data directory: $(cat stdout.txt)"
nodata/bin/zqimage check-card --model 3-b --data-dir "$data" card.img > stdout.txt 2>&1 ||
  fail "check-card --data-dir without a data directory: $(cat stdout.txt)"
rm -rf nodata card.img
# check --model: the model's firmware reports its memory; the board alone
# says which model it stands for; a write above U-Boot's mapped memory is a
# finding.
"$zqimage" check --model 5-b --ram 16G sound.efi > stdout.txt 2>&1 ||
  fail "check --model 5-b: $(cat stdout.txt)"
"$zqimage" check --board rpi4 sound.efi > stdout.txt 2>&1 || fail "check --board rpi4: $(cat stdout.txt)"
grep -qxF "sound.efi: note: --board rpi4 alone is the 4-b with 1G (--model and --ram choose another)" \
  stdout.txt || fail "check --board rpi4: $(cat stdout.txt)"
"$zqimage" pack -o high.efi --bootstrap bare.efi --cmdline "-modaddr 0x50000000" \
  --module kernel:elf/kernel.elf --module module:config.txt 2> /dev/null
status=0
"$zqimage" check --model 5-b --ram 4G high.efi > /dev/null 2> stderr.txt || status=$?
[ "$status" -eq 1 ] || fail "check above U-Boot's map: exit status $status, not 1"
grep -qF "zqimage: 'high.efi': on the 5-b: the region 'Module' [" stderr.txt &&
  grep -qF "lies above 0x40000000, where U-Boot's page tables map no memory" stderr.txt ||
  fail "check above U-Boot's map: $(cat stderr.txt)"
expect_error "check --model unknown" "--model: unknown model 'pi5'" none.out \
  check --model pi5 sound.efi
expect_error "check --ram without a board" "--ram, --revision, --firmware and --dtb go with --board or --model" \
  none.out check --ram 1G sound.efi
expect_error "check --board without a tree" "cannot read device tree 'none.dtb'" none.out \
  check --board rpi5 --dtb none.dtb sound.efi
expect_error "check --board unknown" "rpi2 not in" none.out check --board rpi2 sound.efi
# The whole of what a refusal says, and its status: a request the board
# catalogue cannot serve is wrong usage, a tree that cannot be read an error.
while IFS='|' read -r want words args; do
  status=0
  "$zqimage" $args > /dev/null 2> stderr.txt || status=$?
  [ "$status" -eq "$want" ] || fail "zqimage $args: exit status $status, not $want"
  [ "$(cat stderr.txt)" = "$(printf %b "$words")" ] || fail "zqimage $args: $(cat stderr.txt)"
done <<'EOF_BOARD_REFUSALS'
2|zqimage: --ram: the 5-b is sold with 2G, 4G, 8G, 16G (with --model, --ram is the board's size)\nTry 'zqimage check --help'.|check --model 5-b --ram 3G sound.efi
2|zqimage: --revision: not a number: 'zz'\nTry 'zqimage check --help'.|check --model 5-b --revision zz sound.efi
1|zqimage: error: cannot read device tree 'none.dtb': No such file or directory|check --board rpi5 --dtb none.dtb sound.efi
EOF_BOARD_REFUSALS
# A tree cut short or empty: the words zqsim --dtb has for it too.
: > empty.dtb
printf '\320\015\376\355\000\000\100\000' > cut.dtb # the magic, then 16384 bytes said
expect_error "check --board, empty tree" "device tree 'empty.dtb' is empty" none.out \
  check --board rpi5 --dtb empty.dtb sound.efi
expect_error "check --board, tree cut short" \
  "device tree 'cut.dtb' is truncated: its header gives 16384 bytes, the file holds 8" none.out \
  check --board rpi4 --dtb cut.dtb sound.efi

# Images whose digests all match but which the loader or the boot's own
# region would spoil: .text's raw data moved by one byte, and an end of the
# bootstrapper of 80 GiB. verify, check and check --board refuse both in the
# same words.
cp sound.efi moved.efi
pe=$(od -An -tu4 -j60 -N4 bare.efi)
optional_size=$(od -An -tu2 -j$((pe + 20)) -N2 bare.efi)
# .text's header is the first of the section table; PointerToRawData 0x1000 becomes 0x1001.
printf '\001\020' | dd of=moved.efi bs=1 seek=$((pe + 24 + optional_size + 20)) conv=notrunc 2> /dev/null
cp sound.efi far.efi
record=$(grep -obUa "<< Pleq Bootstrap Image Info >>" far.efi | head -1 | cut -d: -f1)
printf '\000\000\000\000\024\000\000\000' | dd of=far.efi bs=1 seek=$((record + 56)) conv=notrunc 2> /dev/null
for damage in "moved|section .text has its raw data off the file alignment (PointerToRawData 0x1001" \
              "far|the end of the bootstrapper, 0x1400000000, lies past the module area's start"; do
  name=${damage%%|*} words=${damage#*|}
  for command in verify check "check --board rpi3"; do
    # shellcheck disable=SC2086 # the command's words are split on purpose
    expect_error "$command $name.efi" "$words" none.out $command "$name.efi"
  done
done
"$zqimage" pack -o warned.efi --bootstrap bare.efi --cmdline "-modadr 0x2000000" \
  --module kernel:elf/kernel.elf 2> stderr.txt || fail "pack with a warning: exit status"
grep -q "^zqimage: warning: bootstrapper command line: '-modadr' is no option" stderr.txt \
  || fail "pack with a warning: $(cat stderr.txt)"
[ -s warned.efi ] || fail "pack with a warning wrote no image"
expect_error "strict" "zqimage: error: bootstrapper command line: '-modadr'" out.efi \
  pack --strict -o out.efi --bootstrap bare.efi --cmdline "-modadr 0x2000000" \
  --module kernel:elf/kernel.elf

# A report that cannot be written (standard output on a full disk) is an
# error: exit status 1 and a message, never a silent success.
for args in "list boot.efi" "list --json boot.efi" "verify boot.efi" "check sound.efi" \
            "extract boot.efi full-out"; do
  status=0
  "$zqimage" $args > /dev/full 2> stderr.txt || status=$?
  [ "$status" -eq 1 ] || fail "$args > /dev/full: exit status $status, not 1"
  grep -q "^zqimage: error: cannot write standard output" stderr.txt \
    || fail "$args > /dev/full: $(cat stderr.txt)"
done

# Bare images that are not ours.
printf 'not a PE file at all, just some text\n%060d' 0 > text.efi
cp bare.efi arm32.efi
printf '\300\001' | dd of=arm32.efi bs=1 seek=68 conv=notrunc 2> /dev/null
cp bare.efi norecord.efi
at=$(grep -obUa '<< Pleq Bootstrap Image Info >>' norecord.efi | cut -d: -f1)
printf 'x' | dd of=norecord.efi bs=1 seek="$at" conv=notrunc 2> /dev/null

m="--module kernel:ombrel.elf"
expect_error "missing module" "cannot read module file 'missing.elf'" out.efi \
  pack -o out.efi --bootstrap bare.efi --module kernel:missing.elf
expect_error "empty module" "module file 'empty.bin' is empty" out.efi \
  pack -o out.efi --bootstrap bare.efi $m --module module:empty.bin
expect_error "missing bootstrapper" "cannot read bootstrapper 'none.efi'" out.efi \
  pack -o out.efi --bootstrap none.efi $m
mkdir -p adir
expect_error "directory as module" "cannot read module file 'adir': Is a directory" out.efi \
  pack -o out.efi --bootstrap bare.efi --module kernel:adir
expect_error "directory as bootstrapper" "cannot read bootstrapper 'adir': Is a directory" \
  out.efi pack -o out.efi --bootstrap adir $m
expect_error "directory as image" "cannot read image 'adir': Is a directory" out.efi list adir
expect_error "not PE" "'text.efi': not a PE file: no MZ header" out.efi \
  pack -o out.efi --bootstrap text.efi $m
expect_error "not AArch64" "not an AArch64 image: machine 0x1c0" out.efi \
  pack -o out.efi --bootstrap arm32.efi $m
expect_error "no record" "no image info record" out.efi \
  pack -o out.efi --bootstrap norecord.efi $m

# Modules that are no regular files are refused at once (a FIFO would make
# pack wait for a writer), and so are modules too large for the format
# (a sparse file: nothing of it is read).
mkfifo fifo.bin
expect_error "FIFO as module" "cannot read module file 'fifo.bin': not a regular file" out.efi \
  pack -o out.efi --bootstrap bare.efi $m --module module:fifo.bin
# A device is refused as any input, unread (it would be read without end).
for what in "image description:pack -o out.efi --config /dev/zero" \
            "bootstrapper:pack -o out.efi --bootstrap /dev/zero $m" \
            "module file:pack -o out.efi --bootstrap bare.efi $m --module module:/dev/zero" \
            "image:list /dev/zero" "image:verify /dev/zero" "image:extract /dev/zero out"; do
  # shellcheck disable=SC2086 # the command is split on purpose
  expect_error "device as ${what%%:*}" "cannot read ${what%%:*} '/dev/zero': not a regular file" \
    out.efi ${what#*:}
done
truncate -s 4294967296 huge.bin
expect_error "4 GiB module" "module 1 'huge.bin': contents larger than 4 GiB - 1" out.efi \
  pack -o out.efi --bootstrap bare.efi $m --module module:huge.bin
rm -f huge.bin

# A bad SOURCE_DATE_EPOCH is named as such, not blamed on the bare image.
if SOURCE_DATE_EPOCH=yesterday "$zqimage" pack -o out.efi --bootstrap bare.efi $m \
     2> stderr.txt; then
  fail "pack with a bad SOURCE_DATE_EPOCH succeeded"
fi
grep -q -x "zqimage: error: SOURCE_DATE_EPOCH is not a number of seconds: 'yesterday'" \
  stderr.txt || fail "bad SOURCE_DATE_EPOCH: $(cat stderr.txt)"

# An output that is not a regular file (a device, here a FIFO) is refused,
# not replaced; an existing output keeps its mode.
mkfifo fifo.efi
if "$zqimage" pack -o fifo.efi --bootstrap bare.efi $m 2> stderr.txt; then
  fail "pack over a FIFO succeeded"
fi
grep -q "cannot write 'fifo.efi': not a regular file" stderr.txt || fail "FIFO: $(cat stderr.txt)"
[ -p fifo.efi ] || fail "pack replaced the FIFO it was to write"
echo old > kept.efi
chmod 640 kept.efi
"$zqimage" pack -o kept.efi --bootstrap bare.efi $m || fail "pack over an existing file"
[ "$(stat -c %a kept.efi)" = 640 ] || fail "pack changed the output's mode to $(stat -c %a kept.efi)"
expect_error "packed already" "'boot.efi': the image has been packed already" out.efi \
  pack -o out.efi --bootstrap boot.efi $m
expect_error "unknown kind" "unknown module kind 'kernal'" out.efi \
  pack -o out.efi --bootstrap bare.efi --module kernal:ombrel.elf
expect_error "twice" "name= given twice" out.efi \
  pack -o out.efi --bootstrap bare.efi --module module:config.txt:name=a:name=b
expect_error "no output" "no output file" out.efi pack --bootstrap bare.efi $m
expect_error "list bare" "has not been packed" out.efi list bare.efi

# Packing over the bare image itself is refused and leaves it as it was.
cp bare.efi self.efi
if "$zqimage" pack -o self.efi --bootstrap self.efi $m 2> stderr.txt; then
  fail "pack over its own bare image succeeded"
fi
grep -q "'self.efi' is the bare bootstrapper itself" stderr.txt || fail "self: $(cat stderr.txt)"
cmp -s self.efi bare.efi || fail "pack over its own bare image changed it"

# Write errors: a missing directory, and a directory in the output's place.
if "$zqimage" pack -o nodir/out.efi --bootstrap bare.efi $m 2> stderr.txt; then
  fail "pack into a missing directory succeeded"
fi
grep -q "cannot write 'nodir/out.efi'" stderr.txt || fail "missing dir: $(cat stderr.txt)"
mkdir -p taken.efi
if "$zqimage" pack -o taken.efi --bootstrap bare.efi $m 2> stderr.txt; then
  fail "pack over a directory succeeded"
fi
grep -q "cannot write 'taken.efi'" stderr.txt || fail "directory: $(cat stderr.txt)"
ls taken.efi.* > /dev/null 2>&1 && fail "directory: temporary file left"

# Any number of modules the format holds: 65,600 modules (here one file
# named again and again), more than the 65,530 mappings the kernel gives a
# process, had each kept one.
printf 'm' > one.bin
{
  printf 'bootstrap = "bare.efi"\n[[module]]\nkind = "kernel"\nfile = "ombrel.elf"\n'
  yes '[[module]]
kind = "module"
file = "one.bin"' | head -n $((65600 * 3))
} > many.toml
"$zqimage" pack -o many.efi --config many.toml 2> stderr.txt || fail "pack of 65,601 modules: $(cat stderr.txt)"
"$zqimage" verify many.efi > verify.txt 2>&1 || fail "verify of 65,601 modules: $(cat verify.txt)"
grep -q "all 65601 modules match" verify.txt || fail "verify of 65,601 modules: $(cat verify.txt)"
rm -f many.efi many.toml

# Names that pack takes, extract writes: a name too long for a file name is
# cut short (ending in "~"), and the index keeps two such names apart. Error
# lines show no more than the start of a name.
long=$(printf '%0300d' 0 | tr 0 n)
"$zqimage" pack -o long.efi --bootstrap bare.efi --module "kernel:ombrel.elf:name=$long" \
  --module "module:config.txt:name=$long" 2> /dev/null || fail "pack of long names: exit status"
"$zqimage" extract long.efi long-out > extract.txt || fail "extract of long names: exit status"
[ "$(ls long-out | wc -l)" -eq 2 ] || fail "extract of long names: $(ls long-out)"
cmp -s long-out/0-n*~ ombrel.elf || fail "extract of long names: module 0 differs"
cmp -s long-out/1-n*~ config.txt || fail "extract of long names: module 1 differs"
for f in long-out/*; do
  name=${f##*/}
  [ "${#name}" -le 240 ] || fail "extract: a file name of ${#name} bytes"
done
huge=$(printf '%05000d' 0 | tr 0 h)
if "$zqimage" pack --strict -o out.efi --bootstrap bare.efi --module "kernel:ombrel.elf:name=$huge" \
     2> stderr.txt; then
  fail "pack --strict of a kernel that is no ELF file succeeded"
fi
grep -q "module 0 'hhhhhhhhhh" stderr.txt || fail "huge name: $(head -c 300 stderr.txt)"
awk 'length > 300 { bad = 1 } END { exit bad }' stderr.txt \
  || fail "huge name: an error line of $(awk '{ print length }' stderr.txt | sort -n | tail -1) bytes"
if "$zqimage" pack -o out.efi --bootstrap bare.efi --module "kernal:ombrel.elf:name=$huge" \
     2> stderr.txt; then
  fail "pack of an unknown kind succeeded"
fi
awk 'length > 300 { bad = 1 } END { exit bad }' stderr.txt || fail "huge --module: long error line"

# The output never shows under a name before it is whole, and nothing of it
# stays when zqimage dies while writing it: here stopped midway (the
# directory holds the old output alone), then ended by each usual
# terminating signal and by SIGKILL (SIGINT and SIGQUIT are ignored by a
# shell's background job; the unit tests raise them). Where the file system
# has no unnamed files, the temporary name is allowed while zqimage runs.
truncate -s 512M slow.bin
unnamed=$(python3 -c 'import os; os.open(".", os.O_TMPFILE | os.O_WRONLY)' 2> /dev/null && echo yes)
for sig in HUP PIPE TERM XFSZ KILL; do
  echo old > signalled.efi
  "$zqimage" pack -o signalled.efi --bootstrap bare.efi $m --module module:slow.bin 2> /dev/null &
  pid=$!
  sleep 0.3
  kill -STOP "$pid"
  if [ "$unnamed" = yes ] && [ "$(ls -d signalled.efi*)" != signalled.efi ]; then
    fail "SIG$sig: while zqimage writes, the directory holds $(ls -d signalled.efi*)"
  fi
  kill -"$sig" "$pid"
  kill -CONT "$pid" 2> /dev/null || true
  status=0
  wait "$pid" || status=$?
  [ "$status" -gt 128 ] || fail "SIG$sig: zqimage ended with status $status before the signal came"
  [ "$(cat signalled.efi)" = old ] || fail "SIG$sig: the old output changed"
  [ "$(ls -d signalled.efi*)" = signalled.efi ] || fail "SIG$sig: left $(ls -d signalled.efi*)"
done
rm -f slow.bin signalled.efi

end_checks "zqimage command line"
