# gnu-efi's AArch64 relocation routine (the one the image's start-up code
# calls), linked from the installed archive into a static AArch64 Linux
# program and run under qemu-user. Both tools come from scripts/setup.sh.
find_program(AARCH64_CXX aarch64-linux-gnu-g++ REQUIRED)
find_program(QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(GNUEFI_ARCHIVE /usr/lib/libgnuefi.a)

set(reloc_test ${CMAKE_BINARY_DIR}/reloc_test)
add_custom_command(OUTPUT ${reloc_test}
  COMMAND ${AARCH64_CXX} -std=c++17 -O2 ${ZQ_WARNING_FLAGS} -static -o ${reloc_test}
          ${CMAKE_CURRENT_LIST_DIR}/reloc_test.cc ${GNUEFI_ARCHIVE}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/reloc_test.cc ${GNUEFI_ARCHIVE}
  COMMENT "Building the relocation routine test for AArch64" VERBATIM)
add_custom_target(reloc_test_program ALL DEPENDS ${reloc_test})

# The program is built by the test run itself as well, so that ctest alone
# never finds it missing.
add_test(NAME reloc.build
  COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target reloc_test_program)
add_test(NAME reloc.relocate COMMAND ${QEMU_AARCH64} ${reloc_test})
set_tests_properties(reloc.build PROPERTIES LABELS reloc FIXTURES_SETUP reloc_program)
set_tests_properties(reloc.relocate PROPERTIES LABELS reloc FIXTURES_REQUIRED reloc_program)

# The image build's guard against relocations the start-up code would skip.
find_program(AARCH64_READELF aarch64-linux-gnu-readelf REQUIRED)
add_test(NAME reloc.image_guard
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/check_relocations_test.sh ${AARCH64_CXX}
          ${AARCH64_READELF} ${CMAKE_BINARY_DIR}/reloc-guard)
set_tests_properties(reloc.image_guard PROPERTIES LABELS reloc)
