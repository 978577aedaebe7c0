# gnu-efi's relocation routine, built by the AArch64 sub-build
# (test/reloc/programs.cmake) and run under qemu-user, and the image
# build's guard against relocations the start-up code would skip. The tools
# come from scripts/setup.sh.
find_program(QEMU_AARCH64 qemu-aarch64 REQUIRED)

# The program is built by the test run itself as well, so that ctest alone
# never finds it missing; one build of the sub-build folder at a time.
add_test(NAME reloc.build
  COMMAND ${CMAKE_COMMAND} --build ${ZQ_AARCH64_BUILD_DIR} --target reloc_test_program)
add_test(NAME reloc.relocate COMMAND ${QEMU_AARCH64} ${ZQ_TEST_PROGRAM_DIR}/reloc_test)
set_tests_properties(reloc.build PROPERTIES LABELS reloc FIXTURES_SETUP reloc_program
                     RESOURCE_LOCK aarch64_build)
set_tests_properties(reloc.relocate PROPERTIES LABELS reloc FIXTURES_REQUIRED reloc_program)

find_program(AARCH64_CXX aarch64-linux-gnu-g++ REQUIRED)
find_program(AARCH64_READELF aarch64-linux-gnu-readelf REQUIRED)
add_test(NAME reloc.image_guard
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/check_relocations_test.sh ${AARCH64_CXX}
          ${AARCH64_READELF} ${CMAKE_BINARY_DIR}/reloc-guard)
set_tests_properties(reloc.image_guard PROPERTIES LABELS reloc)
