# Image-only code, compiled from its sources with the image's flags into
# static AArch64 Linux programs and run under qemu-user:
#   runtime_library_test  the image's own runtime (string functions, the
#                         copy routines taken from picolibc, constructor
#                         runner, message stream), renamed by objcopy
#                         (renamed_symbols) so that it sits beside the C
#                         library it is compared with;
#   efi_init_test         efi_init over the real firmware library and a fake
#                         system table.
# The tools and the firmware library come from scripts/setup.sh.
find_program(AARCH64_CXX aarch64-linux-gnu-g++ REQUIRED)
find_program(AARCH64_OBJCOPY aarch64-linux-gnu-objcopy REQUIRED)
find_program(QEMU_AARCH64 qemu-aarch64 REQUIRED)
find_program(MAKE_TOOL make REQUIRED)

# The flags come from the image's makefile, so the tests cannot drift from
# what the image is built with. Asked outside any calling make's job server.
function(image_flags target variable)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MFLAGS --unset=MAKELEVEL
            ${MAKE_TOOL} -s --no-print-directory -f mk/image.mk ${target}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${variable} ${flags} PARENT_SCOPE)
endfunction()
image_flags(print-code-flags image_code_flags)
image_flags(print-runtime-flags image_runtime_flags)
image_flags(print-copy-routines copy_routines)   # the archive, then its members
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/mk/image.mk)

set(image_test_dir ${CMAKE_BINARY_DIR}/image-code-tests)
set(image_includes -I${CMAKE_SOURCE_DIR}/src -I/usr/include/efi -I/usr/include/efi/aarch64)
file(GLOB image_headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/console/*.h
     ${CMAKE_SOURCE_DIR}/src/runtime/*.h ${CMAKE_SOURCE_DIR}/src/efi/*.h)

# Compiles src/<source> to <object> with the image's flags plus the extra
# flags given after the two names.
function(image_object source object)
  add_custom_command(OUTPUT ${object}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${image_test_dir}
    COMMAND ${AARCH64_CXX} ${image_code_flags} ${ZQ_WARNING_FLAGS} ${ARGN} ${image_includes}
            -c ${CMAKE_SOURCE_DIR}/src/${source} -o ${object}
    DEPENDS ${CMAKE_SOURCE_DIR}/src/${source} ${image_headers}
            ${CMAKE_SOURCE_DIR}/mk/image.mk
    COMMENT "Compiling src/${source} with the image's flags" VERBATIM)
endfunction()

# Links test/runtime/<name>_test.cc with the objects into a program and
# registers its build and its run as runtime.<name>, label "runtime".
# -fno-builtin: the C library answers at run time, not the compiler by
# folding the calls.
function(image_code_test name)
  set(program ${image_test_dir}/${name}_test)
  set(main ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${name}_test.cc)
  add_custom_command(OUTPUT ${program}
    COMMAND ${AARCH64_CXX} -std=c++17 -O2 ${ZQ_WARNING_FLAGS} -fno-builtin -fshort-wchar -static
            ${image_includes} -o ${program} ${main} ${ARGN}
    DEPENDS ${main} ${ARGN} ${image_headers}
    COMMENT "Linking ${name} for AArch64" VERBATIM)
  add_custom_target(${name}_program ALL DEPENDS ${program})
  # Built by the test run itself as well, so that ctest alone never finds
  # the program missing.
  add_test(NAME runtime.${name}.build
    COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${name}_program)
  add_test(NAME runtime.${name} COMMAND ${QEMU_AARCH64} ${program})
  set_tests_properties(runtime.${name}.build PROPERTIES LABELS runtime
                       FIXTURES_SETUP ${name}_program)
  set_tests_properties(runtime.${name} PROPERTIES LABELS runtime
                       FIXTURES_REQUIRED ${name}_program)
endfunction()

set(renames ${CMAKE_CURRENT_LIST_DIR}/renamed_symbols)
set(runtime_objects)
foreach(name string constructors runtime_stream)
  set(object ${image_test_dir}/${name}.o)
  image_object(runtime/${name}.image.cc ${object}.unrenamed ${image_runtime_flags})
  add_custom_command(OUTPUT ${object}
    COMMAND ${AARCH64_OBJCOPY} --redefine-syms=${renames} ${object}.unrenamed ${object}
    DEPENDS ${object}.unrenamed ${renames} VERBATIM)
  list(APPEND runtime_objects ${object})
endforeach()
# The copy routines as the image takes them from the archive.
find_program(AARCH64_AR aarch64-linux-gnu-ar REQUIRED)
list(POP_FRONT copy_routines copy_archive)
set(copy_objects)
set(extracted ${image_test_dir}/picolibc)
file(MAKE_DIRECTORY ${extracted})
foreach(member ${copy_routines})
  set(object ${image_test_dir}/${member})
  add_custom_command(OUTPUT ${object}
    COMMAND ${AARCH64_AR} x ${copy_archive} ${member}
    COMMAND ${AARCH64_OBJCOPY} --redefine-syms=${renames} ${extracted}/${member} ${object}
    WORKING_DIRECTORY ${extracted}
    DEPENDS ${copy_archive} ${renames} VERBATIM)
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
  COMMAND ${AARCH64_OBJCOPY} --weaken-symbol=memcpy --weaken-symbol=memset
          /usr/lib/libefi.a ${efi_library}
  DEPENDS /usr/lib/libefi.a VERBATIM)
set(efi_objects)
foreach(source efi/efi_init.image.cc efi/efi_console.cc console/console.cc console/stdio.cc)
  get_filename_component(name ${source} NAME_WE)
  set(object ${image_test_dir}/efi-${name}.o)
  image_object(${source} ${object})
  list(APPEND efi_objects ${object})
endforeach()
image_code_test(efi_init ${efi_objects} ${efi_library})
