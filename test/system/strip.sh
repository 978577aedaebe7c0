# shellcheck shell=bash
# Sourced: strip_console turns a console recording into plain lines for
# comparisons. It removes terminal control sequences (CSI sequences such as
# the firmware's cursor-position query, the bold prompt and EDK2's screen
# clearing and mode setting "ESC [ = 3 h"; parameter bytes 0x30 to 0x3f,
# intermediate bytes 0x20 to 0x2f, one final byte), two-byte escapes
# such as cursor save and restore, character-set selections), then every
# other control character but tab and line feed: carriage returns, so CR LF
# reads as a plain line feed, and the byte 0x0f that the emulated mini UART
# shows when the driver programs the divisor (QEMU models no divisor latch,
# so the write of its low byte goes out as data).
strip_console() {
  LC_ALL=C sed -e 's#\x1b\[[0-?]*[ -/]*[@-~]##g' \
               -e 's/\x1b[()*+][0-9A-Za-z]//g' \
               -e 's/\x1b[0-9A-Za-z=<>]//g' |
    LC_ALL=C tr -d '\000-\010\013-\037'
}
