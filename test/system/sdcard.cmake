# The SD card image of `zqimage sdcard` booted on the emulated board with
# U-Boot's default environment, into the test kernel and into the example
# kernel. Included from tests.cmake, which sets ZQ_BOOTSTRAP_EFI and
# zq_system_zqimage; handover.cmake sets ZQ_PAYLOADS_DIR.

set(ZQ_EXAMPLE_KERNEL ${CMAKE_SOURCE_DIR}/build/examples/hello-kernel/hello-kernel.elf
    CACHE FILEPATH "The example kernel (make examples)")

# zq_sdcard_test(NAME ARGS...): ARGS go to sdcard-boot.sh.
function(zq_sdcard_test name)
  add_test(NAME system.sdcard.${name}
           COMMAND bash ${CMAKE_SOURCE_DIR}/test/system/sdcard-boot.sh
                   ${CMAKE_BINARY_DIR}/system/sdcard.${name}
                   --bootstrap "${ZQ_BOOTSTRAP_EFI}" --zqimage "${zq_system_zqimage}"
                   --payloads "${ZQ_PAYLOADS_DIR}" ${ARGN})
  set_tests_properties(system.sdcard.${name} PROPERTIES
                       LABELS system TIMEOUT 90 SKIP_RETURN_CODE 77)
endfunction()

zq_sdcard_test(rpi3 --board rpi3)
zq_sdcard_test(rpi3.example --board rpi3 --example "${ZQ_EXAMPLE_KERNEL}")
zq_sdcard_test(rpi4 --board rpi4)
zq_sdcard_test(rpi4.example --board rpi4 --example "${ZQ_EXAMPLE_KERNEL}")
