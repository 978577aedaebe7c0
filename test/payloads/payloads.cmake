# The AArch64 test payloads, into ${ZQ_OUTPUT_DIR}/payloads (part of the
# AArch64 sub-build, mk/aarch64):
#   test-kernel.elf      the test kernel: reports what it was handed, then resets
#   test-kernel-hyp.elf  the same with the feature "arm:hyp"
#   root-pager.elf       a root pager at fixed addresses
#   root-task.elf        a root task linked at 0 as a static position-independent
#                        executable, so the bootstrapper must move it
#   bad.elf              the root pager marked 32-bit: a file the loader refuses
#   key-writer.efi       a UEFI application that asks the firmware to set the
#                        Secure Boot keys from .auth files on its volume
#   data/*               data modules, the same bytes on every build
#   demo.toml            the README's demo image description, beside them
set(payloads_dir ${ZQ_OUTPUT_DIR}/payloads)
set(payload_sources ${CMAKE_CURRENT_LIST_DIR})
set(make_payload ${payload_sources}/make_payload.sh)

# Freestanding, at fixed addresses (the cross compiler builds
# position-independent executables unless told otherwise).
set(payload_freestanding -O2 ${ZQ_WARNING_FLAGS} -ffreestanding -fno-stack-protector
    -fno-asynchronous-unwind-tables -mgeneral-regs-only)
set(payload_cxx_flags -std=c++17 ${payload_freestanding} -fno-exceptions -fno-rtti
    -fno-threadsafe-statics -fno-pic -fno-pie)
set(payload_link_flags -nostdlib -static -z max-page-size=4096 -z noexecstack
    --no-warn-rwx-segments --build-id=none)

# One object library per object, so that each link names its objects in
# the order it wants them.
function(payload_object name source)
  add_library(payload_${name} OBJECT ${payload_sources}/${source})
  target_compile_options(payload_${name} PRIVATE ${ARGN})
  # A kernel sees the contract only.
  target_include_directories(payload_${name} PRIVATE ${ZQ_SOURCE_DIR}/include)
endfunction()
payload_object(start start.S)
payload_object(pager pager.S)
payload_object(kernel kernel.cc ${payload_cxx_flags})
payload_object(kernel_hyp kernel.cc ${payload_cxx_flags} -DTEST_KERNEL_HYP)
payload_object(report report.cc ${payload_cxx_flags})
payload_object(task task.c -std=c11 ${payload_freestanding} -fPIE)

# payload_link(OUTPUT SCRIPT OBJECT...): links the objects of the named
# object libraries with the linker script SCRIPT of test/payloads.
function(payload_link output script)
  set(objects)
  set(libraries)
  foreach(name ${ARGN})
    list(APPEND objects $<TARGET_OBJECTS:payload_${name}>)
    list(APPEND libraries payload_${name})
  endforeach()
  add_custom_command(OUTPUT ${payloads_dir}/${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${payloads_dir}
    COMMAND ${CMAKE_LINKER} ${payload_link_flags} -T ${payload_sources}/${script}
            -o ${payloads_dir}/${output} ${objects}
    DEPENDS ${libraries} ${objects} ${payload_sources}/${script}
    COMMAND_EXPAND_LISTS VERBATIM)
endfunction()
payload_link(test-kernel.elf kernel.ld start kernel report)
payload_link(test-kernel-hyp.elf kernel.ld start kernel_hyp report)
payload_link(root-pager.elf pager.ld pager)

# The test depends on the root task having to move: a link that is not a
# position-independent executable with a dynamic section placed at 0 is
# refused.
add_custom_command(OUTPUT ${payloads_dir}/root-task.elf
  COMMAND ${CMAKE_LINKER} -nostdlib -pie --no-dynamic-linker -z max-page-size=4096 -z norelro
          -z noexecstack --build-id=none -e _start -o ${payloads_dir}/root-task.elf.tmp
          $<TARGET_OBJECTS:payload_task>
  COMMAND bash ${make_payload} check-root-task ${payloads_dir}/root-task.elf.tmp
          ${CMAKE_READELF}
  COMMAND ${CMAKE_COMMAND} -E rename ${payloads_dir}/root-task.elf.tmp
          ${payloads_dir}/root-task.elf
  DEPENDS payload_task $<TARGET_OBJECTS:payload_task> ${make_payload} VERBATIM)

# A UEFI application of its own, linked as the image is (gnu-efi's start-up
# object and libraries, mk/bootstrap.lds, mk/link_image.sh).
add_library(payload_key_writer OBJECT ${payload_sources}/key_writer.c)
target_compile_options(payload_key_writer PRIVATE -std=c11 ${payload_freestanding} -fpic
                       -fshort-wchar -ffunction-sections -fdata-sections)
target_include_directories(payload_key_writer SYSTEM PRIVATE ${EFI_INCLUDES})
add_custom_command(OUTPUT ${payloads_dir}/key-writer.efi
  COMMAND bash ${ZQ_SOURCE_DIR}/mk/link_image.sh ${payloads_dir}/key-writer.efi
          ${CMAKE_CURRENT_BINARY_DIR}/key-writer.debug ${CMAKE_CURRENT_BINARY_DIR}/key-writer.so
          ${CMAKE_READELF} ${CMAKE_NM} ${CMAKE_OBJCOPY} ${CMAKE_LINKER} ${image_link_flags}
          ${crt0} $<TARGET_OBJECTS:payload_key_writer> ${EFI_LIB}/libefi.a ${EFI_LIB}/libgnuefi.a
  DEPENDS payload_key_writer $<TARGET_OBJECTS:payload_key_writer> ${crt0} ${image_lds}
          ${ZQ_SOURCE_DIR}/mk/link_image.sh
  COMMAND_EXPAND_LISTS VERBATIM)

add_custom_command(OUTPUT ${payloads_dir}/bad.elf
  COMMAND bash ${make_payload} bad-elf ${payloads_dir}/bad.elf ${payloads_dir}/root-pager.elf
  DEPENDS ${payloads_dir}/root-pager.elf ${make_payload} VERBATIM)

set(payload_data)
foreach(data config.txt small.bin large.bin)
  add_custom_command(OUTPUT ${payloads_dir}/data/${data}
    COMMAND bash ${make_payload} ${data} ${payloads_dir}/data/${data}
    DEPENDS ${make_payload} VERBATIM)
  list(APPEND payload_data ${payloads_dir}/data/${data})
endforeach()

add_custom_command(OUTPUT ${payloads_dir}/demo.toml
  COMMAND ${CMAKE_COMMAND} -E copy ${payload_sources}/demo.toml ${payloads_dir}/demo.toml
  DEPENDS ${payload_sources}/demo.toml VERBATIM)

add_custom_target(payloads ALL DEPENDS
  ${payloads_dir}/test-kernel.elf ${payloads_dir}/test-kernel-hyp.elf
  ${payloads_dir}/root-pager.elf ${payloads_dir}/root-task.elf ${payloads_dir}/bad.elf
  ${payloads_dir}/key-writer.efi ${payload_data} ${payloads_dir}/demo.toml)
