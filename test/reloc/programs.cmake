# gnu-efi's AArch64 relocation routine (the one the image's start-up code
# calls), linked from the installed archive into the static AArch64 Linux
# program ${ZQ_TEST_PROGRAM_DIR}/reloc_test, which test/reloc/tests.cmake
# runs under qemu-user. Part of the AArch64 sub-build (mk/aarch64).
set(GNUEFI_ARCHIVE ${EFI_LIB}/libgnuefi.a)
set(reloc_test ${ZQ_TEST_PROGRAM_DIR}/reloc_test)
add_custom_command(OUTPUT ${reloc_test}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZQ_TEST_PROGRAM_DIR}
  COMMAND ${CMAKE_CXX_COMPILER} -std=c++17 -O2 ${ZQ_WARNING_FLAGS} -static -o ${reloc_test}
          ${CMAKE_CURRENT_LIST_DIR}/reloc_test.cc ${GNUEFI_ARCHIVE}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/reloc_test.cc ${GNUEFI_ARCHIVE}
  COMMENT "Building the relocation routine test for AArch64" VERBATIM)
add_custom_target(reloc_test_program ALL DEPENDS ${reloc_test})
