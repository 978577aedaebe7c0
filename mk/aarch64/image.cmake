# The bare image ${ZQ_OUTPUT_DIR}/bootstrap.efi: the core's objects as
# src/CMakeLists.txt and drivers/CMakeLists.txt name them for the image
# (ZQ_BARE_IMAGE), linked as a position-independent shared object at 0 that gnu-efi's
# start-up code relocates itself, then copied out as a flat file whose
# offsets are the image's RVAs (mk/link_image.sh). The shared object, with
# its debugging information, stays beside it as the image's symbol file
# ${ZQ_OUTPUT_DIR}/bootstrap.debug: a debugger takes it at the address the
# firmware loaded the image (docs/debugging.md).

# Freestanding C++ without exceptions or run-time type information. Hidden
# visibility and no GNU_UNIQUE symbols keep every reference inside the link,
# so the only dynamic relocations left are R_AARCH64_RELATIVE, the one kind
# the start-up code applies. No floating-point or SIMD registers: the
# firmware does not promise them to an application. The runtime tests
# compile image code with the same flags (test/runtime/programs.cmake).
# The debugging information goes only into the symbol file.
set(IMAGE_CODE_FLAGS -std=c++17 -O2 -g
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-asynchronous-unwind-tables -fpic -fvisibility=hidden -fno-gnu-unique
  -fshort-wchar -fno-stack-protector -mgeneral-regs-only
  -ffunction-sections -fdata-sections)
# The runtime's own string functions must not be turned into calls of
# themselves.
set(IMAGE_RUNTIME_FLAGS -fno-tree-loop-distribute-patterns)

set(EFI_LIB /usr/lib)
set(EFI_INCLUDES /usr/include/efi /usr/include/efi/aarch64)
# libfdt for AArch64, unpacked by scripts/setup.sh (its -dev package
# conflicts with the host's).
set(FDT_DIR ${ZQ_DEPS_DIR}/libfdt-arm64)

# memcpy and memmove: picolibc's optimised AArch64 routines, taken as they
# are from its release archive (assembly on general registers only, no
# thread-local storage, no errno). Its optimised memset fills with SIMD
# registers, which the image does not use: memset is the runtime's own
# (src/runtime/string.image.cc). Its memmove is renamed picolibc_memmove
# (COPY_RENAMES): the runtime's memmove moves up to 128 bytes itself,
# without the overlap test picolibc's spends instructions on, and hands it
# the larger moves. The runtime tests take the same members, renamed alike.
set(PICOLIBC_ARCHIVE /usr/lib/picolibc/aarch64-linux-gnu/lib/release/libc.a)
set(COPY_MEMBERS memcpy.S.o memmove.S.o)
set(COPY_RENAMES --redefine-sym=memmove=picolibc_memmove)

set(ZQ_BARE_IMAGE ON)
add_subdirectory(${ZQ_SOURCE_DIR}/src src)
add_subdirectory(${ZQ_SOURCE_DIR}/drivers drivers)
target_compile_options(core PRIVATE ${IMAGE_CODE_FLAGS} ${ZQ_WARNING_FLAGS})
target_include_directories(core PRIVATE ${EFI_INCLUDES} ${FDT_DIR}/usr/include)

# The firmware library with its own memcpy and memset made weak: its byte
# loops give way to the image's copy routines, for its own calls as well.
set(efi_weak ${CMAKE_CURRENT_BINARY_DIR}/libefi.a)
add_custom_command(OUTPUT ${efi_weak}
  COMMAND ${CMAKE_OBJCOPY} --weaken-symbol=memcpy --weaken-symbol=memset
          ${EFI_LIB}/libefi.a ${efi_weak}
  DEPENDS ${EFI_LIB}/libefi.a VERBATIM)

# Taken out together and checked to stand alone (mk/check_copy_routines.sh);
# the stamp is written only once the check passed, so a failed check is made
# again by the next build.
set(copy_dir ${CMAKE_CURRENT_BINARY_DIR}/picolibc)
list(TRANSFORM COPY_MEMBERS PREPEND ${copy_dir}/ OUTPUT_VARIABLE copy_routines)
set(rename_copy_routines)
foreach(routine ${copy_routines})
  list(APPEND rename_copy_routines COMMAND ${CMAKE_OBJCOPY} ${COPY_RENAMES} ${routine})
endforeach()
add_custom_command(OUTPUT ${copy_dir}/checked BYPRODUCTS ${copy_routines}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${copy_dir}
  COMMAND ${CMAKE_COMMAND} -E chdir ${copy_dir} ${CMAKE_AR} x ${PICOLIBC_ARCHIVE} ${COPY_MEMBERS}
  ${rename_copy_routines}
  COMMAND bash ${ZQ_SOURCE_DIR}/mk/check_copy_routines.sh ${CMAKE_READELF} ${CMAKE_NM}
          ${CMAKE_OBJDUMP} ${copy_routines}
  COMMAND ${CMAKE_COMMAND} -E touch ${copy_dir}/checked
  DEPENDS ${PICOLIBC_ARCHIVE} ${ZQ_SOURCE_DIR}/mk/check_copy_routines.sh
          ${ZQ_SOURCE_DIR}/mk/aarch64/image.cmake VERBATIM)

# gnu-efi's start-up object first, then the objects, the copy routines and
# the libraries; our own linker script (mk/bootstrap.lds).
set(crt0 ${EFI_LIB}/crt0-efi-aarch64.o)
set(image_lds ${ZQ_SOURCE_DIR}/mk/bootstrap.lds)
set(image_libs ${FDT_DIR}/usr/lib/aarch64-linux-gnu/libfdt.a ${efi_weak} ${EFI_LIB}/libgnuefi.a)
set(image_link_flags -nostdlib -shared -Bsymbolic --no-undefined -z norelro -z noexecstack
  --no-warn-rwx-segments --gc-sections --exclude-libs ALL --build-id=none -T ${image_lds})
set(bootstrap_efi ${ZQ_OUTPUT_DIR}/bootstrap.efi)
set(bootstrap_debug ${ZQ_OUTPUT_DIR}/bootstrap.debug)
add_custom_command(OUTPUT ${bootstrap_efi} ${bootstrap_debug}
  COMMAND bash ${ZQ_SOURCE_DIR}/mk/link_image.sh ${bootstrap_efi} ${bootstrap_debug}
          ${CMAKE_CURRENT_BINARY_DIR}/bootstrap.so ${CMAKE_READELF} ${CMAKE_NM} ${CMAKE_OBJCOPY}
          ${CMAKE_LINKER} ${image_link_flags}
          ${crt0} $<TARGET_OBJECTS:core> ${copy_routines} ${image_libs}
  DEPENDS core $<TARGET_OBJECTS:core> ${crt0} ${copy_dir}/checked ${image_libs}
          ${image_lds} ${ZQ_SOURCE_DIR}/mk/link_image.sh ${ZQ_SOURCE_DIR}/mk/check_relocations.sh
  COMMAND_EXPAND_LISTS VERBATIM)
add_custom_target(image ALL DEPENDS ${bootstrap_efi})
