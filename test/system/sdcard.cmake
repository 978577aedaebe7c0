# The SD card image of `zqimage sdcard` booted on the emulated board with
# U-Boot's default environment, into the test kernel. Included from
# tests.cmake, which sets ZQ_BOOTSTRAP_EFI and zq_system_zqimage;
# handover.cmake sets ZQ_PAYLOADS_DIR.
add_test(NAME system.sdcard.rpi3
         COMMAND bash ${CMAKE_SOURCE_DIR}/test/system/sdcard-boot.sh
                 ${CMAKE_BINARY_DIR}/system/sdcard.rpi3
                 --bootstrap "${ZQ_BOOTSTRAP_EFI}" --zqimage "${zq_system_zqimage}"
                 --payloads "${ZQ_PAYLOADS_DIR}" --board rpi3)
set_tests_properties(system.sdcard.rpi3 PROPERTIES LABELS system TIMEOUT 90 SKIP_RETURN_CODE 77)
