# Emulated boots into the test kernel (test/payloads, built by mk/payloads.mk):
# the hand-over checked against the inputs by handover.sh. Included from
# tests.cmake, which sets ZQ_BOOTSTRAP_EFI and zq_system_zqimage.

set(ZQ_PAYLOADS_DIR ${CMAKE_SOURCE_DIR}/build/payloads CACHE PATH
    "The test payloads the hand-over boots pack")

# zq_handover_test(NAME ARGS...): ARGS go to handover.sh.
function(zq_handover_test name)
  add_test(NAME system.handover.${name}
           COMMAND bash ${CMAKE_SOURCE_DIR}/test/system/handover.sh
                   ${CMAKE_BINARY_DIR}/system/handover.${name}
                   --bootstrap "${ZQ_BOOTSTRAP_EFI}" --zqimage "${zq_system_zqimage}"
                   --payloads "${ZQ_PAYLOADS_DIR}" ${ARGN})
  set_tests_properties(system.handover.${name} PROPERTIES
                       LABELS system TIMEOUT 90 SKIP_RETURN_CODE 77)
endfunction()

# Everything handed over: module list, info page, options record, descriptors.
zq_handover_test(rpi3)
# Free RAM holds the byte; every region and the firmware at the top of RAM are spared.
zq_handover_test(rpi3.presetmem --cmdline "-presetmem=0x5a")
# The kernel demands EL2, where U-Boot starts the image.
zq_handover_test(rpi3.hyp --kernel test-kernel-hyp.elf)
# No root pager: a warning and entry 0, the boot goes on.
zq_handover_test(rpi3.no_pager --no-pager)
# A root task that is not a 64-bit file: the scan stops the boot.
zq_handover_test(rpi3.bad_elf --task bad.elf
                 --stop "Could not gather load section infos (wrong ELF architecture)")
