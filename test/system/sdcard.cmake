# The SD card image of `zqimage sdcard` booted on the emulated board with
# U-Boot's default environment, into the test kernel and into the example
# kernel, under each firmware a card can carry: U-Boot 2023.01 (rpi_3,
# rpi_4) and 2025.01 (rpi_arm64, also the one U-Boot of the card for any
# board, proven on both emulated Pis). Included from tests.cmake, which sets
# ZQ_BOOTSTRAP_EFI and zq_system_zqimage; handover.cmake sets ZQ_PAYLOADS_DIR.

set(ZQ_EXAMPLE_KERNEL ${ZQ_OUTPUT_DIR}/examples/hello-kernel/hello-kernel.elf)

# zq_sdcard_test(NAME FIRMWARE ARGS...): the test system.sdcard.NAME.FIRMWARE;
# ARGS go to sdcard-boot.sh.
function(zq_sdcard_test name firmware)
  add_test(NAME system.sdcard.${name}.${firmware}
           COMMAND bash ${CMAKE_SOURCE_DIR}/test/system/sdcard-boot.sh
                   ${CMAKE_BINARY_DIR}/system/sdcard.${name}.${firmware}
                   --bootstrap "${ZQ_BOOTSTRAP_EFI}" --zqimage "${zq_system_zqimage}"
                   --payloads "${ZQ_PAYLOADS_DIR}" --firmware ${firmware}
                   --check $<TARGET_FILE:handover_check> ${ARGN})
  set_tests_properties(system.sdcard.${name}.${firmware} PROPERTIES
                       LABELS system TIMEOUT 90 ENVIRONMENT ${zq_system_environment})
endfunction()

zq_sdcard_test(rpi3 u-boot-2023.01 --board rpi3)
zq_sdcard_test(rpi3.example u-boot-2023.01 --board rpi3 --example "${ZQ_EXAMPLE_KERNEL}")
zq_sdcard_test(rpi4 u-boot-2023.01 --board rpi4)
zq_sdcard_test(rpi4.example u-boot-2023.01 --board rpi4 --example "${ZQ_EXAMPLE_KERNEL}")
zq_sdcard_test(rpi3 u-boot-2025.01 --board rpi3)
zq_sdcard_test(rpi4 u-boot-2025.01 --board rpi4)
# One card for every 64-bit Pi, the Pi 5 included.
zq_sdcard_test(any.rpi3 u-boot-2025.01 --board any --machine raspi3b)
zq_sdcard_test(any.rpi4 u-boot-2025.01 --board any --machine raspi4b)
zq_sdcard_test(any.rpi4.example u-boot-2025.01 --board any --machine raspi4b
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
foreach(firmware u-boot-2023.01 u-boot-2025.01)
  foreach(board rpi3 rpi4)
    foreach(case signed unsigned other-key module-changed revoked zero-length key-writes attacks)
      set(name system.sdcard.secure_boot.${board}.${case}.${firmware})
      add_test(NAME ${name}
               COMMAND bash ${CMAKE_SOURCE_DIR}/test/system/secure-boot-card.sh
                       ${CMAKE_BINARY_DIR}/system/sdcard.secure_boot.${board}.${case}.${firmware}
                       --bootstrap "${ZQ_BOOTSTRAP_EFI}" --zqimage "${zq_system_zqimage}"
                       --payloads "${ZQ_PAYLOADS_DIR}" --board ${board} --case ${case}
                       --firmware ${firmware} --check $<TARGET_FILE:handover_check>)
      set_tests_properties(${name} PROPERTIES
                           LABELS system TIMEOUT 150 ENVIRONMENT ${zq_system_environment})
    endforeach()
  endforeach()
endforeach()
