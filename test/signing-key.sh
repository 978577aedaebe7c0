# shellcheck shell=sh disable=SC2034 # the names are read by the scripts that source this
# The key the tests sign images with; sourced by the test scripts.
#
# Debian's Secure Boot test key: the snakeoil variable store of EDK2 (package
# qemu-efi-aarch64) enrols its certificate and enforces Secure Boot, so an
# image signed with it boots there and any other image is refused. Its pass phrase reaches sbsign only on
# standard input, never on a command line or in the environment, so that no
# test log shows it. Debian 13's EDK2 brings a test key of its own, with the
# same pass phrase (test/system/rig.sh, rig_firmware_files).
test_signing_key=/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key
test_signing_cert=/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem
test_signing_passphrase=snakeoil

# with_test_passphrase COMMAND...: runs COMMAND with the pass phrase as its
# standard input and without a controlling terminal, so that sbsign reads it
# there instead of asking on the terminal of whoever runs the tests.
with_test_passphrase() {
  printf '%s\n' "$test_signing_passphrase" | setsid -w "$@"
}
