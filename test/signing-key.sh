# The key the tests sign images with; sourced by the test scripts.
#
# Debian's Secure Boot test key: the snakeoil variable store of EDK2 (package
# qemu-efi-aarch64) enrols its certificate, so an image signed with it boots
# there with Secure Boot enforced. Its pass phrase reaches sbsign only on
# standard input, never on a command line or in the environment, so that no
# test log shows it.
test_signing_key=/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key
test_signing_cert=/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem
test_signing_passphrase=snakeoil

# with_test_passphrase COMMAND...: runs COMMAND with the pass phrase as its
# standard input and without a controlling terminal, so that sbsign reads it
# there instead of asking on the terminal of whoever runs the tests.
with_test_passphrase() {
  printf '%s\n' "$test_signing_passphrase" | setsid -w "$@"
}
