# Emulated boots into the test kernel (test/payloads, built by the AArch64
# sub-build): the hand-over checked by handover.sh, the kernel's report
# compared with the simulated boot of the same image by handover_check.
# Included from tests.cmake, whose zq_rig_test registers each run
# (handover.sh) as system.handover.NAME.FIRMWARE.

# The kernel's report against zqsim's hand-over reader (handover_check.cc).
add_executable(handover_check ${CMAKE_CURRENT_LIST_DIR}/handover_check.cc)
target_link_libraries(handover_check PRIVATE sim hostlib)
# It takes the emulated boards from the board catalogue in zqimage's data.
add_dependencies(handover_check zqimage_data)

# Everything handed over: module list, info page, options record, descriptors;
# under each firmware of both Pis (the other runs need one firmware).
foreach(firmware IN LISTS zq_pi3_firmwares)
  zq_rig_test(handover handover.rpi3 FIRMWARE ${firmware})
endforeach()
foreach(firmware IN LISTS zq_pi4_firmwares)
  zq_rig_test(handover handover.rpi4 FIRMWARE ${firmware} --machine raspi4b)
endforeach()
# Free RAM holds the byte; every region and the firmware at the top of RAM are spared.
zq_rig_test(handover handover.rpi3.presetmem --cmdline "-presetmem=0x5a")
# The opt-in hand-over of what U-Boot leaves: its tree as the last module,
# its memory reserved and described (and not preset).
zq_rig_test(handover handover.rpi3.firmware --cmdline "-reservefw -passfdt" --expect reservefw.expect)
# The kernel demands EL2, where U-Boot starts the image.
zq_rig_test(handover handover.rpi3.hyp --kernel test-kernel-hyp.elf)
# No root pager: a warning and entry 0, the boot goes on.
zq_rig_test(handover handover.rpi3.no_pager --no-pager --expect no-pager.expect)
# A root task that is not a 64-bit file: the scan stops the boot.
zq_rig_test(handover handover.rpi3.bad_elf --task bad.elf --stops --expect bad-elf.expect)

# The same on the Raspberry Pi 4 B (above): the test kernel reports on the
# port its options record describes (0xfe215040 here), so the report proves
# it. The bank above 1 GiB, which U-Boot does not know, is preset whole; U-Boot's
# memory at the top of the first bank is spared.
zq_rig_test(handover handover.rpi4.presetmem --machine raspi4b --cmdline "-presetmem=0x5a")
zq_rig_test(handover handover.rpi4.hyp --machine raspi4b --kernel test-kernel-hyp.elf)
zq_rig_test(handover handover.rpi4.firmware --machine raspi4b --cmdline "-reservefw -passfdt -presetmem=0x5a"
                 --expect reservefw.expect)
# An image of several hundred MiB (a 300 MiB module): put into RAM by the
# emulator, since QEMU's SD card reads only 1 to 2 MiB/s (see rig.sh);
# the kernel's checksum proves every byte of the module. About 15 s alone,
# twice that beside the other tests.
zq_rig_test(handover handover.rpi3.large TIMEOUT 200 --big-module 300 --timeout 150)
zq_rig_test(handover handover.rpi4.large TIMEOUT 200 --machine raspi4b --big-module 300 --timeout 150)
# Layouts zqimage pack never makes but the format allows (another builder's):
# attribute blocks after the contents, contents before the header, contents
# and the entry table at odd bytes, strings after the contents.
foreach(layout attributes-after-contents contents-before-header misaligned-entry-table
               strings-after-contents)
  zq_rig_test(handover handover.rpi3.layout.${layout} --layout ${layout}
                   --foreign-image $<TARGET_FILE:foreign_image>)
endforeach()
