# Emulated boots of the packed image under real UEFI firmware: the Raspberry
# Pi 3 B and 4 B under U-Boot and QEMU virt under EDK2. Each test packs its own image
# into its own directory, so all of them can run at once (ctest -j).
# The bare image comes from the AArch64 sub-build; a test fails while it is
# missing. The rig finds the firmware files that scripts/setup.sh unpacked
# through ZQ_DEPS_DIR (test/system/rig.sh), set on every test here.

set(ZQ_BOOTSTRAP_EFI ${ZQ_OUTPUT_DIR}/bootstrap.efi)
set(zq_system_environment ZQ_DEPS_DIR=${ZQ_DEPS_DIR})
if(TARGET zqimage)
  set(zq_system_zqimage $<TARGET_FILE:zqimage>)
else()
  set(zq_system_zqimage "")
endif()

# Every run names its firmware (rig.sh's rig_firmware_files): the test
# system.NAME.FIRMWARE. zq_firmware_of(VARIABLE FIRMWARE ARGS...) sets
# VARIABLE to FIRMWARE, or when that is empty to the default of the machine
# ARGS name: edk2-2022.11 on virt, u-boot-2023.01 on the Raspberry Pis.
function(zq_firmware_of variable firmware)
  if(NOT firmware)
    list(FIND ARGN virt on_virt)
    if(on_virt EQUAL -1)
      set(firmware u-boot-2023.01)
    else()
      set(firmware edk2-2022.11)
    endif()
  endif()
  set(${variable} ${firmware} PARENT_SCOPE)
endfunction()

# zq_system_test(NAME [TIMEOUT seconds] [FIRMWARE name] ARGS...): ARGS go to
# run-test.sh.
function(zq_system_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT;FIRMWARE" "")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 60)
  endif()
  zq_firmware_of(firmware "${arg_FIRMWARE}" ${arg_UNPARSED_ARGUMENTS})
  set(test system.${name}.${firmware})
  add_test(NAME ${test}
           COMMAND bash ${CMAKE_SOURCE_DIR}/test/system/run-test.sh
                   ${CMAKE_BINARY_DIR}/system/${name}.${firmware}
                   --bootstrap "${ZQ_BOOTSTRAP_EFI}" --zqimage "${zq_system_zqimage}"
                   --firmware ${firmware} ${arg_UNPARSED_ARGUMENTS})
  set_tests_properties(${test} PROPERTIES
                       LABELS system TIMEOUT ${arg_TIMEOUT} ENVIRONMENT ${zq_system_environment})
endfunction()

set(prompt_key --key-after "Key press reboots...")

# The firmware matrix: the default run on both Pis under each U-Boot,
# Debian 12's 2023.01 (rpi_3, rpi_4) and Debian 13's 2025.01 (rpi_arm64);
# the other runs show the bootstrapper's options and need one firmware.
foreach(firmware u-boot-2023.01 u-boot-2025.01)
  zq_system_test(rpi3.default FIRMWARE ${firmware}
    ${prompt_key}
    --expect firmware-rpi3.expect --expect banner.expect --expect board-rpi3.expect
    --expect ram-rpi3.expect --expect regions-rpi3.expect --expect reset.expect)
  zq_system_test(rpi4.default FIRMWARE ${firmware}
    --machine raspi4b ${prompt_key}
    --expect firmware-rpi4.expect --expect banner.expect --expect board-rpi4.expect
    --expect ram-rpi4.expect --expect regions-rpi3.expect --expect reset.expect)
endforeach()

zq_system_test(rpi3.wait
  --cmdline "-wait"
  --key-after "Zq Bootstrapper is waiting for key input to continue..." ${prompt_key}
  --expect firmware-rpi3.expect --expect wait.expect --expect banner.expect
  --expect board-rpi3.expect --expect ram-rpi3.expect
  --expect regions-rpi3.expect --expect reset.expect)

# No key is sent: without a console the prompt's key read returns at once.
zq_system_test(rpi3.noserial
  --cmdline "-noserial"
  --expect firmware-rpi3.expect --expect nothing-more.expect)

# "-noserial" acts first, so "-wait" neither shows its text nor waits.
zq_system_test(rpi3.wait_noserial
  --cmdline "-wait -noserial"
  --expect firmware-rpi3.expect --expect nothing-more.expect)

zq_system_test(rpi3.mem
  --cmdline "-mem=64M -mem=512M@0x0 -mem=256M@0x20000000 -mem=0@0x1000"
  ${prompt_key}
  --expect firmware-rpi3.expect --expect banner.expect --expect mem.expect
  --expect stop.expect --expect reset.expect)

zq_system_test(rpi3.maxmem
  --cmdline "-maxmem=256"
  ${prompt_key}
  --expect firmware-rpi3.expect --expect banner.expect --expect maxmem-limit.expect
  --expect board-rpi3.expect --expect maxmem-ram.expect
  --expect regions-rpi3.expect --expect reset.expect)

zq_system_test(rpi3.modaddr
  --cmdline "-mem=512M@0x0 -modaddr 0x2000001"
  ${prompt_key}
  --expect firmware-rpi3.expect --expect banner.expect --expect modaddr.expect
  --expect stop.expect --expect reset.expect)

zq_system_test(rpi3.modaddr_bogus
  --cmdline "-modaddr -1"
  ${prompt_key}
  --expect firmware-rpi3.expect --expect banner.expect --expect board-rpi3.expect
  --expect ram-rpi3.expect --expect modaddr-bogus.expect --expect reset.expect)

# The Raspberry Pi 4 B: the runs of the Pi 3 that do not depend on the board.
# It reserves the same spin area at 0, so the stand-in kernel stops the boot
# with the same regions list; the panic path's key then resets the board
# through the Pi 4's watchdog, which ends the emulator.
set(rpi4 --machine raspi4b)

zq_system_test(rpi4.wait
  ${rpi4} --cmdline "-wait"
  --key-after "Zq Bootstrapper is waiting for key input to continue..." ${prompt_key}
  --expect firmware-rpi4.expect --expect wait.expect --expect banner.expect
  --expect board-rpi4.expect --expect ram-rpi4.expect
  --expect regions-rpi3.expect --expect reset.expect)

zq_system_test(rpi4.mem
  ${rpi4} --cmdline "-mem=64M -mem=512M@0x0 -mem=256M@0x20000000 -mem=0@0x1000"
  ${prompt_key}
  --expect firmware-rpi4.expect --expect banner.expect --expect mem.expect
  --expect stop.expect --expect reset.expect)

# The Raspberry Pi 3/4 board takes the processor but refuses it in its
# initialisation, before it knows its peripheral window, so its reset only
# spins: the run ends on the last text. Also shows that EDK2, stricter than
# U-Boot, loads a packed image.
# EDK2 needs about 2 s alone (boot.sh sets its boot timeout to 0), more on a
# loaded machine; the limit leaves room for the one retry of a firmware stall,
# which boot.sh decides after 10 s without output (see boot.sh).
#
# Secure Boot: EDK2 on virt enforcing it. With Debian's test key enrolled,
# the image signed with that key (test/signing-key.sh) runs as it does
# without Secure Boot; unsigned, or with one byte of a module changed after
# signing, the firmware refuses it and the bootstrapper never starts. With
# keys of one's own enrolled (docs/secure-boot.md), the image signed with the
# own db key runs and the one signed with the test key is refused.
#
# All of it under each EDK2: Debian 12's 2022.11 and Debian 13's 2025.02
# (whose Secure Boot build and test key are its own).
set(refused --until "No bootable option or device was found." --expect secure-boot-refused.expect)
set(runs ${prompt_key} --until "Rebooting." --expect virt-a57.expect)
foreach(firmware edk2-2022.11 edk2-2025.02)
  zq_system_test(virt.cortex_a57 TIMEOUT 90 FIRMWARE ${firmware}
    --machine virt --cpu cortex-a57 --timeout 30
    ${prompt_key} --until "Rebooting."
    --expect virt-a57.expect)
  zq_system_test(virt.secure_boot_signed TIMEOUT 90 FIRMWARE ${firmware}
    --machine virt --secure-boot test --sign test --timeout 30 ${runs})
  zq_system_test(virt.secure_boot_unsigned TIMEOUT 90 FIRMWARE ${firmware}
    --machine virt --secure-boot test --timeout 30 ${refused})
  zq_system_test(virt.secure_boot_module_changed TIMEOUT 90 FIRMWARE ${firmware}
    --machine virt --secure-boot test --sign test --change-module --timeout 30 ${refused})
  zq_system_test(virt.secure_boot_own_keys TIMEOUT 90 FIRMWARE ${firmware}
    --machine virt --secure-boot own --sign own --timeout 30 ${runs})
  zq_system_test(virt.secure_boot_own_keys_refuse_others TIMEOUT 90 FIRMWARE ${firmware}
    --machine virt --secure-boot own --sign test --timeout 30 ${refused})
endforeach()

# A disk sized to an image of several hundred MiB (a 300 MiB module), read
# whole by EDK2 from its virtio disk.
zq_system_test(virt.large TIMEOUT 150
  --machine virt --cpu cortex-a57 --timeout 90 --big-module 300
  ${prompt_key} --until "Rebooting."
  --expect virt-a57.expect)

# Debian's U-Boot checks no signature: it boots the signed image as any other,
# the certificate table after the image left alone.
zq_system_test(rpi3.signed
  --sign test ${prompt_key}
  --expect firmware-rpi3.expect --expect banner.expect --expect board-rpi3.expect
  --expect ram-rpi3.expect --expect regions-rpi3.expect --expect reset.expect)

# boot.sh's firmware-stall retry, against a stand-in emulator that stalls
# after its banner once: decided within seconds, said on the output.
add_test(NAME system.rig.stall_retry
         COMMAND bash ${CMAKE_SOURCE_DIR}/test/system/stall-test.sh
                 ${CMAKE_BINARY_DIR}/system/rig.stall_retry)
set_tests_properties(system.rig.stall_retry PROPERTIES LABELS system TIMEOUT 30
                     ENVIRONMENT ${zq_system_environment})

include(${CMAKE_CURRENT_LIST_DIR}/handover.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/sdcard.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/netboot.cmake)

# Scripted debugger sessions (gdb-test.sh), as `make run GDB=1` and
# `GDB=bootstrap` start them: stopped on the test kernel's entry, and in a
# boot step by its name, on both Pis under the firmware zqsim follows there.
foreach(machine raspi3b raspi4b)
  if(NOT TARGET zqsim)
    break()
  endif()
  foreach(stop kernel construct_mbi)
    set(test system.gdb.${machine}.${stop}.u-boot-2023.01)
    add_test(NAME ${test}
             COMMAND bash ${CMAKE_SOURCE_DIR}/test/system/gdb-test.sh
                     ${CMAKE_BINARY_DIR}/system/gdb.${machine}.${stop}
                     --machine ${machine} --firmware u-boot-2023.01 --stop ${stop}
                     --bootstrap ${ZQ_BOOTSTRAP_EFI} --zqimage "${zq_system_zqimage}"
                     --zqsim $<TARGET_FILE:zqsim> --symbols ${ZQ_OUTPUT_DIR}/bootstrap.debug
                     --payloads ${ZQ_OUTPUT_DIR}/payloads)
    set_tests_properties(${test} PROPERTIES
                         LABELS system TIMEOUT 120 ENVIRONMENT ${zq_system_environment})
  endforeach()
endforeach()

# make run beyond a packed image: a card as zqimage sdcard wrote it, and a
# board waiting for a debugger of the user's own (make-run-test.sh).
foreach(case card gdb-wait)
  if(NOT TARGET zqsim)
    break()
  endif()
  set(test system.make_run.${case})
  add_test(NAME ${test}
           COMMAND bash ${CMAKE_SOURCE_DIR}/test/system/make-run-test.sh
                   ${CMAKE_BINARY_DIR}/system/make_run.${case} --case ${case}
                   --bootstrap ${ZQ_BOOTSTRAP_EFI} --zqimage "${zq_system_zqimage}"
                   --payloads ${ZQ_OUTPUT_DIR}/payloads
                   --example ${ZQ_OUTPUT_DIR}/examples/hello-kernel/hello-kernel.elf
                   --zqsim $<TARGET_FILE:zqsim> --symbols ${ZQ_OUTPUT_DIR}/bootstrap.debug)
  set_tests_properties(${test} PROPERTIES
                       LABELS system TIMEOUT 120 ENVIRONMENT ${zq_system_environment})
endforeach()
