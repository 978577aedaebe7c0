# Image-only code, compiled from its sources with the image's flags
# (mk/aarch64/image.cmake) into static AArch64 Linux programs in
# ${ZQ_TEST_PROGRAM_DIR}, which test/runtime/tests.cmake runs under qemu-user:
#   runtime_library_test  the image's own runtime (string functions, the
#                         copy routines taken from picolibc, constructor
#                         runner, message stream), renamed by objcopy
#                         (renamed_symbols) so that it sits beside the C
#                         library it is compared with;
#   efi_init_test         efi_init over the real firmware library and a fake
#                         system table;
#   example_uart_test     the example kernel's putc of each board's serial port
#                         (examples/hello-kernel/kernel.c, as the kernel
#                         contract shows them), in C as the example is built.
# Part of the AArch64 sub-build (mk/aarch64).
set(image_test_dir ${ZQ_TEST_PROGRAM_DIR})
set(image_includes -I${ZQ_SOURCE_DIR}/src -I/usr/include/efi -I/usr/include/efi/aarch64)
file(GLOB image_headers CONFIGURE_DEPENDS ${ZQ_SOURCE_DIR}/src/console/*.h
     ${ZQ_SOURCE_DIR}/src/runtime/*.h ${ZQ_SOURCE_DIR}/src/efi/*.h)

# Compiles src/<source> to <object> with the image's flags plus the extra
# flags given after the two names.
function(image_object source object)
  add_custom_command(OUTPUT ${object}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${image_test_dir}
    COMMAND ${CMAKE_CXX_COMPILER} ${IMAGE_CODE_FLAGS} ${ZQ_WARNING_FLAGS} ${ARGN} ${image_includes}
            -c ${ZQ_SOURCE_DIR}/src/${source} -o ${object}
    DEPENDS ${ZQ_SOURCE_DIR}/src/${source} ${image_headers}
            ${ZQ_SOURCE_DIR}/mk/aarch64/image.cmake
    COMMENT "Compiling src/${source} with the image's flags" VERBATIM)
endfunction()

# Links test/runtime/<name>_test.cc with the objects into the program
# <name>_test (target <name>_program). -fno-builtin: the C library answers
# at run time, not the compiler by folding the calls.
function(image_code_test name)
  set(program ${image_test_dir}/${name}_test)
  set(main ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${name}_test.cc)
  add_custom_command(OUTPUT ${program}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++17 -O2 ${ZQ_WARNING_FLAGS} -fno-builtin -fshort-wchar
            -static ${image_includes} -o ${program} ${main} ${ARGN}
    DEPENDS ${main} ${ARGN} ${image_headers}
    COMMENT "Linking ${name} for AArch64" VERBATIM)
  add_custom_target(${name}_program ALL DEPENDS ${program})
endfunction()

set(renames ${CMAKE_CURRENT_LIST_DIR}/renamed_symbols)
set(runtime_objects)
foreach(name string constructors runtime_stream)
  set(object ${image_test_dir}/${name}.o)
  image_object(runtime/${name}.image.cc ${object}.unrenamed ${IMAGE_RUNTIME_FLAGS})
  add_custom_command(OUTPUT ${object}
    COMMAND ${CMAKE_OBJCOPY} --redefine-syms=${renames} ${object}.unrenamed ${object}
    DEPENDS ${object}.unrenamed ${renames} VERBATIM)
  list(APPEND runtime_objects ${object})
endforeach()
# The copy routines as the image takes them from the archive and renames
# them (COPY_RENAMES), then renamed for the tests.
set(copy_objects)
set(extracted ${image_test_dir}/picolibc)
file(MAKE_DIRECTORY ${extracted})
foreach(member ${COPY_MEMBERS})
  set(object ${image_test_dir}/${member})
  add_custom_command(OUTPUT ${object}
    COMMAND ${CMAKE_AR} x ${PICOLIBC_ARCHIVE} ${member}
    COMMAND ${CMAKE_OBJCOPY} ${COPY_RENAMES} ${extracted}/${member}
    COMMAND ${CMAKE_OBJCOPY} --redefine-syms=${renames} ${extracted}/${member} ${object}
    WORKING_DIRECTORY ${extracted}
    DEPENDS ${PICOLIBC_ARCHIVE} ${renames} ${ZQ_SOURCE_DIR}/mk/aarch64/image.cmake VERBATIM)
  list(APPEND copy_objects ${object})
endforeach()
image_code_test(runtime_library ${runtime_objects} ${copy_objects})
# The image's memcpy, memmove and memset, renamed, for the benchmarks.
set(image_copy_objects ${image_test_dir}/string.o ${copy_objects})

# The firmware library defines memcpy and memset, as does the C library:
# its copies become weak, so that the two link into one program.
set(efi_library ${image_test_dir}/libefi-weak.a)
add_custom_command(OUTPUT ${efi_library}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${image_test_dir}
  COMMAND ${CMAKE_OBJCOPY} --weaken-symbol=memcpy --weaken-symbol=memset
          ${EFI_LIB}/libefi.a ${efi_library}
  DEPENDS ${EFI_LIB}/libefi.a VERBATIM)
set(efi_objects)
foreach(source efi/efi_init.image.cc efi/efi_console.cc console/console.cc console/stdio.cc)
  get_filename_component(name ${source} NAME_WE)
  set(object ${image_test_dir}/efi-${name}.o)
  image_object(${source} ${object})
  list(APPEND efi_objects ${object})
endforeach()
image_code_test(efi_init ${efi_objects} ${efi_library})

# The example kernel's kernel.c included whole by the test, with the
# example's language and warnings.
set(example_uart ${image_test_dir}/example_uart_test)
set(example_uart_main ${CMAKE_CURRENT_LIST_DIR}/example_uart_test.c)
add_custom_command(OUTPUT ${example_uart}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${image_test_dir}
  COMMAND ${CMAKE_C_COMPILER} -std=c99 -O2 ${ZQ_WARNING_FLAGS} -pedantic -static
          -I${ZQ_SOURCE_DIR}/include -I${ZQ_SOURCE_DIR}/examples/hello-kernel
          -o ${example_uart} ${example_uart_main}
  DEPENDS ${example_uart_main} ${ZQ_SOURCE_DIR}/examples/hello-kernel/kernel.c
          ${ZQ_SOURCE_DIR}/include/zq-bootstrap/kernel_info.h
  COMMENT "Linking example_uart for AArch64" VERBATIM)
add_custom_target(example_uart_program ALL DEPENDS ${example_uart})
