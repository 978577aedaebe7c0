# The image's own runtime (string functions, constructor runner, message
# stream), compiled from its sources with the image's flags, renamed by
# objcopy (renamed_symbols) so that it sits beside the C library in one
# static AArch64 Linux program, and run under qemu-user. The tools come from
# scripts/setup.sh.
find_program(AARCH64_CXX aarch64-linux-gnu-g++ REQUIRED)
find_program(AARCH64_OBJCOPY aarch64-linux-gnu-objcopy REQUIRED)
find_program(QEMU_AARCH64 qemu-aarch64 REQUIRED)
find_program(MAKE_TOOL make REQUIRED)

# The flags come from the image's makefile, so the test cannot drift from
# what the image is built with.
execute_process(
  COMMAND ${MAKE_TOOL} -s --no-print-directory -f mk/image.mk print-runtime-flags
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE runtime_flags OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(runtime_flags UNIX_COMMAND "${runtime_flags}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/mk/image.mk)

set(runtime_dir ${CMAKE_BINARY_DIR}/runtime-test)
set(runtime_renames ${CMAKE_CURRENT_LIST_DIR}/renamed_symbols)
set(runtime_headers ${CMAKE_SOURCE_DIR}/src/console/console.h
                    ${CMAKE_SOURCE_DIR}/src/runtime/runtime.h)
set(runtime_objects)
foreach(name string constructors runtime_stream)
  set(source ${CMAKE_SOURCE_DIR}/src/runtime/${name}.image.cc)
  set(object ${runtime_dir}/${name}.o)
  add_custom_command(OUTPUT ${object}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${runtime_dir}
    COMMAND ${AARCH64_CXX} ${runtime_flags} -I${CMAKE_SOURCE_DIR}/src
            -c ${source} -o ${object}.unrenamed
    COMMAND ${AARCH64_OBJCOPY} --redefine-syms=${runtime_renames} ${object}.unrenamed ${object}
    DEPENDS ${source} ${runtime_headers} ${runtime_renames} ${CMAKE_SOURCE_DIR}/mk/image.mk
    COMMENT "Compiling the image runtime's ${name}.image.cc for its test" VERBATIM)
  list(APPEND runtime_objects ${object})
endforeach()

set(runtime_test ${runtime_dir}/runtime_test)
# -fno-builtin: the C library's answers come from its functions at run
# time, not from the compiler folding the calls.
add_custom_command(OUTPUT ${runtime_test}
  COMMAND ${AARCH64_CXX} -std=c++17 -O2 -Wall -fno-builtin -static
          -I${CMAKE_SOURCE_DIR}/src -o ${runtime_test}
          ${CMAKE_CURRENT_LIST_DIR}/runtime_test.cc ${runtime_objects}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/runtime_test.cc ${runtime_objects} ${runtime_headers}
  COMMENT "Linking the image runtime's test for AArch64" VERBATIM)
add_custom_target(runtime_test_program ALL DEPENDS ${runtime_test})

# The program is built by the test run itself as well, so that ctest alone
# never finds it missing.
add_test(NAME runtime.build
  COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target runtime_test_program)
add_test(NAME runtime.functions COMMAND ${QEMU_AARCH64} ${runtime_test})
set_tests_properties(runtime.build PROPERTIES LABELS runtime FIXTURES_SETUP runtime_program)
set_tests_properties(runtime.functions PROPERTIES LABELS runtime FIXTURES_REQUIRED runtime_program)
