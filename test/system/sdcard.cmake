# The SD card image of `zqimage sdcard` booted on the emulated board with
# U-Boot's default environment, into the test kernel and into the example
# kernel, under each firmware a card can carry: U-Boot 2023.01 (rpi_3,
# rpi_4) and 2025.01 (rpi_arm64, also the one U-Boot of the card for any
# board, proven on both emulated Pis). Included from tests.cmake, whose
# zq_rig_test registers each run (sdcard-boot.sh, secure-boot-card.sh) as
# system.sdcard.NAME.FIRMWARE.

zq_rig_test(sdcard-boot sdcard.rpi3 FIRMWARE u-boot-2023.01 --board rpi3)
zq_rig_test(sdcard-boot sdcard.rpi3.example FIRMWARE u-boot-2023.01 --board rpi3 --example "${ZQ_EXAMPLE_KERNEL}")
zq_rig_test(sdcard-boot sdcard.rpi4 FIRMWARE u-boot-2023.01 --board rpi4)
zq_rig_test(sdcard-boot sdcard.rpi4.example FIRMWARE u-boot-2023.01 --board rpi4 --example "${ZQ_EXAMPLE_KERNEL}")
zq_rig_test(sdcard-boot sdcard.rpi3 FIRMWARE u-boot-2025.01 --board rpi3)
zq_rig_test(sdcard-boot sdcard.rpi4 FIRMWARE u-boot-2025.01 --board rpi4)
# One card for every 64-bit Pi, the Pi 5 included.
zq_rig_test(sdcard-boot sdcard.any.rpi3 FIRMWARE u-boot-2025.01 --board any --machine raspi3b)
zq_rig_test(sdcard-boot sdcard.any.rpi4 FIRMWARE u-boot-2025.01 --board any --machine raspi4b)
zq_rig_test(sdcard-boot sdcard.any.rpi4.example FIRMWARE u-boot-2025.01 --board any --machine raspi4b
               --example "${ZQ_EXAMPLE_KERNEL}")

# Cards that enforce Secure Boot (zqimage sdcard --secure-boot, U-Boot built
# locked with it and the owner's keys) on both emulated Pis under both
# U-Boots, each booted twice: the signed image runs; an unsigned one, one
# signed with another key, one with a module byte changed, an older one the
# card's dbx revokes (and the signed one boots beside it), and one with an
# entry of no length in its certificate table are refused, and so is the
# unsigned one among everything that makes a stock U-Boot run other code
# (secure-boot-card.sh's attacks); a signed image's every write of the keys
# is refused.
foreach(machine IN LISTS zq_pis)
  string(JSON board GET "${zq_catalogue}" machines ${machine} run_board)
  zq_machine_firmwares(firmwares ${machine})
  foreach(firmware IN LISTS firmwares)
    foreach(case signed unsigned other-key module-changed revoked zero-length key-writes attacks)
      zq_rig_test(secure-boot-card sdcard.secure_boot.${board}.${case} FIRMWARE ${firmware}
                  --board ${board} --case ${case})
    endforeach()
  endforeach()
endforeach()
