# image_copies_bench (bench/image-copies.bench.sh): the image's memcpy,
# memmove and memset (the renamed objects of test/runtime/programs.cmake)
# against the C library's, one static AArch64 program run under qemu-user.
# Part of the AArch64 sub-build (mk/aarch64), built on request only.
set(image_copies_bench ${ZQ_TEST_PROGRAM_DIR}/image_copies_bench)
add_custom_command(OUTPUT ${image_copies_bench}
  COMMAND ${CMAKE_CXX_COMPILER} -std=c++17 -O2 ${ZQ_WARNING_FLAGS} -fno-builtin -static
          -o ${image_copies_bench} ${CMAKE_CURRENT_LIST_DIR}/image_copies.cc ${image_copy_objects}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/image_copies.cc ${image_copy_objects}
  COMMENT "Linking the image's copy routines benchmark for AArch64" VERBATIM)
add_custom_target(image_copies_bench DEPENDS ${image_copies_bench})
