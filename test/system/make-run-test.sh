#!/usr/bin/env bash
# shellcheck disable=SC2154 # rig.sh's rig_driver sets workdir and the inputs (bootstrap, zqimage, payloads, check, zqsim, symbols, firmware: printf -v)
# make-run-test.sh WORKDIR [options]: what `make run` does beyond booting a
# packed image (run-image.sh, as run-demo.sh calls it):
#
#   --case card        CARD=: the card zqimage sdcard writes for the Pi 4 (the
#                      example kernel and a data module, as the README packs
#                      them) boots as it is, under its own U-Boot and tree,
#                      until the example's last line; the card stays as
#                      written
#   --case gdb-wait    GDB=wait: the board waits halted for a debugger until
#                      the time limit, and the session file an earlier run
#                      left is replaced by this run's, for the port it names
#   --example FILE     the example kernel (make examples)
#   --zqsim FILE, --symbols FILE  the simulator and the bootstrapper's symbol
#                      file, for GDB=wait's session
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=rig.sh
source "$here/rig.sh"
rig_driver "$@"

case_name=
example=
rig_option --case case_name value
rig_option --example example value
rig_parse "${rig_args[@]}"
rig_require_built "make image payloads examples" "$bootstrap" "$zqimage" "$example" \
  "$payloads/data/config.txt" "$zqsim" "$symbols"
rig_start "$workdir"
log=$work/run/console

"$zqimage" pack -o "$work/image.efi" --bootstrap "$bootstrap" \
  --module "kernel:$example:cmdline=hello-kernel -nokdx" \
  --module "module:$payloads/data/config.txt:name=rom/config"
# run_image FILE ARGS...: run-image.sh in WORKDIR/run, as make run calls it.
run_image() {
  local file=$1
  shift
  bash "$rig_dir/run-image.sh" "$work/run" "$file" --zqimage "$zqimage" --zqsim "$zqsim" \
    --symbols "$symbols" "$@" >"$work/run.out" 2>&1
}
status=0
case $case_name in
  card)
    "$zqimage" sdcard --board rpi4 -o "$work/card.img" "$work/image.efi"
    sum=$(md5sum <"$work/card.img")
    run_image "$work/card.img" --card --board rpi4 --until "hello-kernel: done" || status=$?
    [ "$status" -eq 0 ] || rig_fail "the card's run ended with status $status: $(tail -n 3 "$work/run.out")"
    grep -qF "run: booting the card $work/card.img on the emulated Raspberry Pi 4 B under its u-boot-2023.01" \
      "$work/run.out" || rig_fail "the run does not say what it boots: $(head -n 3 "$work/run.out")"
    grep -qF "run: ended: 'hello-kernel: done' appeared" "$work/run.out" ||
      rig_fail "the example did not finish: $(tail -n 3 "$work/run.out")"
    [ "$(md5sum <"$work/card.img")" = "$sum" ] || rig_fail "the run changed the card" ;;
  gdb-wait)
    mkdir -p "$work/run"
    echo "target remote 127.0.0.1:1" >"$work/run/session.gdb"
    run_image "$work/image.efi" --board rpi3 --gdb wait --timeout 5 || status=$?
    [ "$status" -eq 124 ] || rig_fail "the halted board's run ended with status $status, not 124"
    port=$(sed -n "s/^run:   gdb-multiarch -ex 'target remote 127.0.0.1:\([0-9]*\)'$/\1/p" "$work/run.out")
    [ -n "$port" ] || rig_fail "no port to attach to: $(head -n 5 "$work/run.out")"
    grep -qx "target remote 127.0.0.1:$port" "$work/run/session.gdb" ||
      rig_fail "session.gdb is not this run's (port $port): $(cat "$work/run/session.gdb")"
    grep -qF "run: or, with the symbols where this boot puts them: gdb-multiarch -x $work/run/session.gdb" \
      "$work/run.out" || rig_fail "the run does not name its session: $(cat "$work/run.out")" ;;
  *) echo "make-run-test.sh: no case '$case_name' (card, gdb-wait)" >&2; exit 2 ;;
esac
rig_finish
