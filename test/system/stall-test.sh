#!/usr/bin/env bash
# stall-test.sh WORKDIR: boot.sh's firmware-stall retry, against a stand-in
# emulator (a qemu-system-aarch64 first in PATH) whose first run shows the
# firmware's banner (two lines: the decision goes by time, not by what the
# console holds) and then nothing, and whose second boots and resets.
# Passes when boot.sh stops the first run after --stall-after seconds, says
# so, boots once more at once and ends with the second run's reset.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=rig.sh
source "$here/rig.sh"
rig_driver "$@"
rig_parse "${rig_args[@]}"
work=$workdir
rm -rf "$work"
mkdir -p "$work/bin"

cat >"$work/bin/qemu-system-aarch64" <<FAKE
#!/usr/bin/env bash
if [ ! -e "$work/first-run-done" ]; then
  : >"$work/first-run-done"
  printf 'UEFI firmware (version stand-in)\r\nBdsDxe: stand-in banner line\r\n'
  exec sleep 60
fi
printf 'UEFI firmware (version stand-in)\r\nBdsDxe: starting Boot0001\r\nEFI Zq::Bootstrap\r\n'
exit 0
FAKE
chmod +x "$work/bin/qemu-system-aarch64"
: >"$work/disk.img"

start=$EPOCHREALTIME
status=0
PATH=$work/bin:$PATH bash "$here/boot.sh" --machine virt --disk "$work/disk.img" \
  --log "$work/console" --timeout 20 --stall-after 2 2>"$work/boot.err" || status=$?
took=$(( (${EPOCHREALTIME/./} - ${start/./}) / 1000 ))

failures=0
fail() { echo "stall-test: $*"; failures=$(( failures + 1 )); }
[ "$status" -eq 0 ] || fail "boot.sh ended with status $status"
[ "$(cat "$work/console.end")" = reset ] || fail "ended by '$(cat "$work/console.end")', not by the reset"
grep -q '^boot.sh: the firmware stalled: its banner, then no output for 2 s .*; booting once more$' \
  "$work/boot.err" || fail "no stall message on stderr: $(cat "$work/boot.err")"
grep -qx 'EFI Zq::Bootstrap' "$work/console.log" || fail "the second run's console is not the log"
[ -f "$work/console.stalled" ] || fail "the stalled run's console was not kept"
# The decision comes 2 s after the banner; allow for a slow machine.
[ "$took" -lt 8000 ] || fail "took $took ms: the stall was not decided in seconds"
if [ "$failures" -gt 0 ]; then
  cat "$work/boot.err"
  exit 1
fi
echo "stall-test: passed: stall decided and the retry done in $took ms"
