# The image's runtime and efi_init, built for AArch64 Linux by the AArch64
# sub-build (test/runtime/programs.cmake) into ZQ_TEST_PROGRAM_DIR and run
# here under qemu-user (from scripts/setup.sh), label "runtime".
find_program(QEMU_AARCH64 qemu-aarch64 REQUIRED)

foreach(name runtime_library efi_init example_uart)
  # Built by the test run itself as well, so that ctest alone never finds
  # the program missing; one build of the sub-build folder at a time.
  add_test(NAME runtime.${name}.build
    COMMAND ${CMAKE_COMMAND} --build ${ZQ_AARCH64_BUILD_DIR} --target ${name}_program)
  add_test(NAME runtime.${name} COMMAND ${QEMU_AARCH64} ${ZQ_TEST_PROGRAM_DIR}/${name}_test)
  set_tests_properties(runtime.${name}.build PROPERTIES LABELS runtime
                       FIXTURES_SETUP ${name}_program RESOURCE_LOCK aarch64_build)
  set_tests_properties(runtime.${name} PROPERTIES LABELS runtime
                       FIXTURES_REQUIRED ${name}_program)
endforeach()
# A putc that waits on the wrong register waits for ever.
set_tests_properties(runtime.example_uart PROPERTIES TIMEOUT 30)
