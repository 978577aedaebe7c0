# Emulated boots of the packed image under real UEFI firmware: the Raspberry
# Pi 3 B and 4 B under U-Boot and QEMU virt under EDK2. Each test packs its own image
# into its own directory, so all of them can run at once (ctest -j).
# The bare image comes from the AArch64 sub-build; a test fails while it is
# missing. The rig finds the firmware files that scripts/setup.sh unpacked
# through ZQ_DEPS_DIR (test/system/rig.sh), set on every test here.

set(ZQ_BOOTSTRAP_EFI ${ZQ_OUTPUT_DIR}/bootstrap.efi)
set(zq_system_environment ZQ_DEPS_DIR=${ZQ_DEPS_DIR})

set(ZQ_PAYLOADS_DIR ${ZQ_OUTPUT_DIR}/payloads)
set(ZQ_EXAMPLE_KERNEL ${ZQ_OUTPUT_DIR}/examples/hello-kernel/hello-kernel.elf)

# The emulated machines and their firmware are rows of the board catalogue
# (hostlib/boards.json, machines), as rig.sh reads them: the matrix of runs
# takes every firmware of a machine from there.
set(zq_catalogue_file ${CMAKE_SOURCE_DIR}/hostlib/boards.json)
file(READ ${zq_catalogue_file} zq_catalogue)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${zq_catalogue_file})

# zq_machine_firmwares(VARIABLE MACHINE [NETWORK]): the firmwares of the
# machine that boot its disk, or with NETWORK the network boot's, by name.
function(zq_machine_firmwares variable machine)
  string(JSON count LENGTH "${zq_catalogue}" machines ${machine} firmwares)
  math(EXPR last "${count} - 1")
  set(firmwares)
  foreach(i RANGE ${last})
    string(JSON name MEMBER "${zq_catalogue}" machines ${machine} firmwares ${i})
    string(JSON network ERROR_VARIABLE none
           GET "${zq_catalogue}" machines ${machine} firmwares ${name} network_boot)
    if((network AND "NETWORK" IN_LIST ARGN) OR (NOT network AND NOT "NETWORK" IN_LIST ARGN))
      list(APPEND firmwares ${name})
    endif()
  endforeach()
  set(${variable} ${firmwares} PARENT_SCOPE)
endfunction()

# zq_emulated_pis(VARIABLE): the machines that are a model of the catalogue
# (the emulated Raspberry Pis), by name.
function(zq_emulated_pis variable)
  string(JSON count LENGTH "${zq_catalogue}" machines)
  math(EXPR last "${count} - 1")
  set(pis)
  foreach(i RANGE ${last})
    string(JSON name MEMBER "${zq_catalogue}" machines ${i})
    string(JSON model ERROR_VARIABLE none GET "${zq_catalogue}" machines ${name} model)
    if(model)
      list(APPEND pis ${name})
    endif()
  endforeach()
  set(${variable} ${pis} PARENT_SCOPE)
endfunction()
zq_emulated_pis(zq_pis)

# What the build hands a driver (its options of the same names), and each
# driver's inputs with its time limit when a test names none.
set(zq_rig_input_bootstrap "${ZQ_BOOTSTRAP_EFI}")
set(zq_rig_input_zqimage $<TARGET_FILE:zqimage>)
set(zq_rig_input_payloads "${ZQ_PAYLOADS_DIR}")
set(zq_rig_input_check $<TARGET_FILE:handover_check>)
set(zq_rig_input_symbols ${ZQ_OUTPUT_DIR}/bootstrap.debug)
set(zq_rig_input_zqsim $<TARGET_FILE:zqsim>)
set(zq_rig_driver_run-test 60 bootstrap zqimage)
set(zq_rig_driver_handover 90 bootstrap zqimage payloads check zqsim)
set(zq_rig_driver_sdcard-boot 90 bootstrap zqimage payloads check)
set(zq_rig_driver_secure-boot-card 150 bootstrap zqimage payloads check)
set(zq_rig_driver_netboot 90 bootstrap zqimage payloads)
set(zq_rig_driver_gdb-test 120 bootstrap zqimage payloads zqsim symbols)
set(zq_rig_driver_make-run-test 120 bootstrap zqimage payloads zqsim symbols)
set(zq_rig_driver_stall-test 30)

# zq_rig_test(DRIVER NAME [FIRMWARE NAME | NO_FIRMWARE] [TIMEOUT SECONDS]
# ARGS...): the test system.NAME.FIRMWARE, label system: test/system/DRIVER.sh
# in the work folder system/NAME.FIRMWARE of the build, with the driver's
# inputs, --firmware FIRMWARE and ARGS. Without FIRMWARE, the catalogue's
# default firmware of the machine ARGS name with --machine (the drivers'
# raspi3b when they name none); with NO_FIRMWARE the run picks its own and
# the test is system.NAME.
function(zq_rig_test driver name)
  cmake_parse_arguments(PARSE_ARGV 2 arg "NO_FIRMWARE" "TIMEOUT;FIRMWARE" "")
  set(inputs ${zq_rig_driver_${driver}})
  list(POP_FRONT inputs timeout)
  if(arg_TIMEOUT)
    set(timeout ${arg_TIMEOUT})
  endif()
  set(args)
  foreach(input IN LISTS inputs)
    list(APPEND args --${input} "${zq_rig_input_${input}}")
  endforeach()
  set(firmware ${arg_FIRMWARE})
  if(NOT firmware AND NOT arg_NO_FIRMWARE)
    set(machine raspi3b)
    list(FIND arg_UNPARSED_ARGUMENTS --machine at)
    if(at GREATER -1)
      math(EXPR at "${at} + 1")
      list(GET arg_UNPARSED_ARGUMENTS ${at} machine)
    endif()
    string(JSON firmware GET "${zq_catalogue}" machines ${machine} default_firmware)
  endif()
  set(run ${name})
  if(firmware)
    set(run ${name}.${firmware})
    list(APPEND args --firmware ${firmware})
  endif()
  add_test(NAME system.${run}
           COMMAND bash ${CMAKE_SOURCE_DIR}/test/system/${driver}.sh ${CMAKE_BINARY_DIR}/system/${run}
                   ${args} ${arg_UNPARSED_ARGUMENTS})
  set_tests_properties(system.${run} PROPERTIES
                       LABELS system TIMEOUT ${timeout} ENVIRONMENT ${zq_system_environment})
endfunction()

set(prompt_key --key-after "Key press reboots...")

# The firmware matrix: the default run on both Pis under each of their
# firmwares in the catalogue, U-Boot 2023.01 (Debian 12's rpi_3, rpi_4) and
# 2025.01 (Debian 13's rpi_arm64); the other runs show the bootstrapper's
# options and need one firmware.
zq_machine_firmwares(zq_pi3_firmwares raspi3b)
zq_machine_firmwares(zq_pi4_firmwares raspi4b)
foreach(firmware IN LISTS zq_pi3_firmwares)
  zq_rig_test(run-test rpi3.default FIRMWARE ${firmware}
    ${prompt_key}
    --expect firmware-rpi3.expect --expect banner.expect --expect board-rpi3.expect
    --expect ram-rpi3.expect --expect regions-rpi3.expect --expect reset.expect)
endforeach()
foreach(firmware IN LISTS zq_pi4_firmwares)
  zq_rig_test(run-test rpi4.default FIRMWARE ${firmware}
    --machine raspi4b ${prompt_key}
    --expect firmware-rpi4.expect --expect banner.expect --expect board-rpi4.expect
    --expect ram-rpi4.expect --expect regions-rpi3.expect --expect reset.expect)
endforeach()

zq_rig_test(run-test rpi3.wait
  --cmdline "-wait"
  --key-after "Zq Bootstrapper is waiting for key input to continue..." ${prompt_key}
  --expect firmware-rpi3.expect --expect wait.expect --expect banner.expect
  --expect board-rpi3.expect --expect ram-rpi3.expect
  --expect regions-rpi3.expect --expect reset.expect)

# No key is sent: without a console the prompt's key read returns at once.
zq_rig_test(run-test rpi3.noserial
  --cmdline "-noserial"
  --expect firmware-rpi3.expect --expect nothing-more.expect)

# "-noserial" acts first, so "-wait" neither shows its text nor waits.
zq_rig_test(run-test rpi3.wait_noserial
  --cmdline "-wait -noserial"
  --expect firmware-rpi3.expect --expect nothing-more.expect)

zq_rig_test(run-test rpi3.mem
  --cmdline "-mem=64M -mem=512M@0x0 -mem=256M@0x20000000 -mem=0@0x1000"
  ${prompt_key}
  --expect firmware-rpi3.expect --expect banner.expect --expect mem.expect
  --expect stop.expect --expect reset.expect)

zq_rig_test(run-test rpi3.maxmem
  --cmdline "-maxmem=256"
  ${prompt_key}
  --expect firmware-rpi3.expect --expect banner.expect --expect maxmem-limit.expect
  --expect board-rpi3.expect --expect maxmem-ram.expect
  --expect regions-rpi3.expect --expect reset.expect)

zq_rig_test(run-test rpi3.modaddr
  --cmdline "-mem=512M@0x0 -modaddr 0x2000001"
  ${prompt_key}
  --expect firmware-rpi3.expect --expect banner.expect --expect modaddr.expect
  --expect stop.expect --expect reset.expect)

zq_rig_test(run-test rpi3.modaddr_bogus
  --cmdline "-modaddr -1"
  ${prompt_key}
  --expect firmware-rpi3.expect --expect banner.expect --expect board-rpi3.expect
  --expect ram-rpi3.expect --expect modaddr-bogus.expect --expect reset.expect)

# The Raspberry Pi 4 B: the runs of the Pi 3 that do not depend on the board.
# It reserves the same spin area at 0, so the stand-in kernel stops the boot
# with the same regions list; the panic path's key then resets the board
# through the Pi 4's watchdog, which ends the emulator.
set(rpi4 --machine raspi4b)

zq_rig_test(run-test rpi4.wait
  ${rpi4} --cmdline "-wait"
  --key-after "Zq Bootstrapper is waiting for key input to continue..." ${prompt_key}
  --expect firmware-rpi4.expect --expect wait.expect --expect banner.expect
  --expect board-rpi4.expect --expect ram-rpi4.expect
  --expect regions-rpi3.expect --expect reset.expect)

zq_rig_test(run-test rpi4.mem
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
# All of it under each EDK2 of virt in the catalogue: Debian 12's 2022.11 and
# Debian 13's 2025.02 (whose Secure Boot build and test key are its own).
set(refused --until "No bootable option or device was found." --expect secure-boot-refused.expect)
set(runs ${prompt_key} --until "Rebooting." --expect virt-a57.expect)
zq_machine_firmwares(zq_virt_firmwares virt)
foreach(firmware IN LISTS zq_virt_firmwares)
  zq_rig_test(run-test virt.cortex_a57 TIMEOUT 90 FIRMWARE ${firmware}
    --machine virt --cpu cortex-a57 --timeout 30
    ${prompt_key} --until "Rebooting."
    --expect virt-a57.expect)
  zq_rig_test(run-test virt.secure_boot_signed TIMEOUT 90 FIRMWARE ${firmware}
    --machine virt --secure-boot test --sign test --timeout 30 ${runs})
  zq_rig_test(run-test virt.secure_boot_unsigned TIMEOUT 90 FIRMWARE ${firmware}
    --machine virt --secure-boot test --timeout 30 ${refused})
  zq_rig_test(run-test virt.secure_boot_module_changed TIMEOUT 90 FIRMWARE ${firmware}
    --machine virt --secure-boot test --sign test --change-module --timeout 30 ${refused})
  zq_rig_test(run-test virt.secure_boot_own_keys TIMEOUT 90 FIRMWARE ${firmware}
    --machine virt --secure-boot own --sign own --timeout 30 ${runs})
  zq_rig_test(run-test virt.secure_boot_own_keys_refuse_others TIMEOUT 90 FIRMWARE ${firmware}
    --machine virt --secure-boot own --sign test --timeout 30 ${refused})
endforeach()

# A disk sized to an image of several hundred MiB (a 300 MiB module), read
# whole by EDK2 from its virtio disk.
zq_rig_test(run-test virt.large TIMEOUT 150
  --machine virt --cpu cortex-a57 --timeout 90 --big-module 300
  ${prompt_key} --until "Rebooting."
  --expect virt-a57.expect)

# Debian's U-Boot checks no signature: it boots the signed image as any other,
# the certificate table after the image left alone.
zq_rig_test(run-test rpi3.signed
  --sign test ${prompt_key}
  --expect firmware-rpi3.expect --expect banner.expect --expect board-rpi3.expect
  --expect ram-rpi3.expect --expect regions-rpi3.expect --expect reset.expect)

# boot.sh's firmware-stall retry, against a stand-in emulator that stalls
# after its banner once: decided within seconds, said on the output.
zq_rig_test(stall-test rig.stall_retry NO_FIRMWARE)

include(${CMAKE_CURRENT_LIST_DIR}/handover.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/sdcard.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/netboot.cmake)

# Scripted debugger sessions (gdb-test.sh), as `make run GDB=1` and
# `GDB=bootstrap` start them: stopped on the test kernel's entry, and in a
# boot step by its name, on both Pis under the firmware zqsim follows there.
foreach(machine IN LISTS zq_pis)
  foreach(stop kernel construct_mbi)
    zq_rig_test(gdb-test gdb.${machine}.${stop} FIRMWARE u-boot-2023.01
                --machine ${machine} --stop ${stop})
  endforeach()
endforeach()

# make run beyond a packed image: a card as zqimage sdcard wrote it, and a
# board waiting for a debugger of the user's own (make-run-test.sh).
foreach(case card gdb-wait)
  zq_rig_test(make-run-test make_run.${case} NO_FIRMWARE
              --case ${case} --example ${ZQ_EXAMPLE_KERNEL})
endforeach()
