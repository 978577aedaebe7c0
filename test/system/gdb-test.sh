#!/usr/bin/env bash
# shellcheck disable=SC2154 # rig.sh's rig_driver sets workdir and the inputs (bootstrap, zqimage, payloads, check, zqsim, symbols, firmware: printf -v)
# gdb-test.sh WORKDIR [options]: a scripted debugger session on the emulated
# board, as `make run GDB=1` and `GDB=bootstrap` start it (rig.sh's
# rig_gdb_session): the demo's test payloads packed, the board halted, the
# symbols where zqsim says the boot puts them.
#
#   --stop kernel           stop on the kernel's entry: the program counter
#                           and the info page must be what the console
#                           printed ("Starting kernel ... at", "kernel info
#                           page (via ELF) at"), the processor in EL2 as
#                           docs/kernel-contract.md says of U-Boot on the Pis,
#                           the return address in the bootstrapper's
#                           hand-over step
#   --stop STEP             stop in the boot step STEP by its name: the
#                           program counter is in STEP, startup is among
#                           its callers, and the console has not yet shown
#                           the hand-over
#   --machine, --firmware   the machine (raspi3b, raspi4b) and its firmware
#   --bootstrap, --zqimage, --payloads  the rig's inputs; --zqsim FILE the
#                           simulator, --symbols FILE the bootstrapper's
#                           symbol file
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=rig.sh
source "$here/rig.sh"
# shellcheck source=strip.sh
source "$here/strip.sh"
rig_driver "$@"

stop=
machine=raspi3b
rig_option --stop stop value
rig_option --machine machine value
rig_parse "${rig_args[@]}"
rig_require_built "make image payloads" "$bootstrap" "$zqimage" "$zqsim" "$symbols" \
  "$payloads/demo.toml"
rig_firmware_files "$machine"
rig_start "$workdir"

image=$work/image.efi
kernel=$payloads/test-kernel.elf
"$zqimage" pack -o "$image" --config "$payloads/demo.toml" --bootstrap "$bootstrap"
port=$(rig_free_port)
mode=kernel
[ "$stop" = kernel ] || mode=bootstrap
rig_gdb_session "$mode" "$image" "$port" "$work/session.gdb"

# What the session reports, one "zq-check NAME VALUE" line each, and the
# console as it stands at the stop (the board goes on once the debugger has
# detached).
{
  if [ "$mode" = bootstrap ]; then
    echo "hbreak $stop"
    echo "continue"
    echo "printf \"zq-check function \""
    echo "info symbol \$pc"
    echo "backtrace 5"
  else
    printf '%s\n' "printf \"zq-check pc %#lx\\n\", \$pc"
    printf '%s\n' "printf \"zq-check el %d\\n\", (\$cpsr >> 2) & 3"
    printf '%s\n' "printf \"zq-check info_page %#lx\\n\", \$zq_info_page"
    echo "printf \"zq-check entry \""
    echo "info symbol \$pc"
    echo "printf \"zq-check return \""
    echo "info symbol \$lr"
  fi
  echo "shell cp '$log.raw' '$work/console.at-stop'"
} >"$work/checks.gdb"

rig_background=true rig_boot "$image" --gdb-port "$port" --no-retry --timeout 100 >"$work/board.out" 2>&1
timeout 90 gdb-multiarch -q -batch -x "$work/session.gdb" -x "$work/checks.gdb" \
  >"$work/gdb.out" 2>&1 || rig_fail "the debugger failed with status $?"
console=$(strip_console <"$work/console.at-stop" 2>/dev/null || true)
kill "$rig_board_pid" 2>/dev/null || true
wait "$rig_board_pid" || true

check() { sed -n "s/^zq-check $1 //p" "$work/gdb.out" | head -n 1; }
printed() { grep -o "$1 *[0-9a-fx]*" <<<"$console" | head -n 1 | awk '{ print $NF }'; }
same_number() { [ -n "$1" ] && [ -n "$2" ] && [ $(( 16#${1#0x} )) -eq $(( 16#${2#0x} )) ]; }

if [ "$mode" = kernel ]; then
  pc=$(check pc)
  started=$(printed "Starting kernel .* at")
  same_number "$pc" "$started" ||
    rig_fail "stopped at '$pc', the console says the kernel starts at '$started'"
  page=$(check info_page)
  found=$(printed "kernel info page (via ELF) at")
  same_number "$page" "$found" ||
    rig_fail "zqsim gives the info page at '$page', the console found it at '$found'"
  [ "$(check el)" = 2 ] || rig_fail "the kernel is entered in EL$(check el), not EL2"
  grep -q " of $kernel\$" <<<"$(check entry)" ||
    rig_fail "the kernel's symbols are not at its entry: $(check entry)"
  # A kernel that returns goes back into the hand-over step, which then
  # resets: its name proves the bootstrapper's symbols lie where it runs.
  grep -q "^Platform_arm::boot_kernel(.* of $symbols\$" <<<"$(check return)" ||
    rig_fail "the return address is not in the bootstrapper's hand-over step: $(check return)"
else
  grep -q "^[^ ]*${stop}[ (]" <<<"$(check function)" ||
    rig_fail "stopped in '$(check function)', not in $stop"
  grep -q "^#[0-9]* .* in startup (" "$work/gdb.out" ||
    rig_fail "$stop was not called from startup"
  grep -q "Starting kernel" <<<"$console" &&
    rig_fail "the console shows the hand-over, though the board stopped in $stop"
fi
if [ "$rig_failures" -gt 0 ]; then
  echo "---- the debugger's session ($work/gdb.out) ----"
  cat "$work/gdb.out"
fi
rig_finish
