# The network boot of a card of zqimage sdcard --netboot: on QEMU virt
# under U-Boot qemu_arm64 with QEMU's user-mode DHCP and TFTP, with the
# script the cards carry (netboot.sh): the image under the board's own name
# from the DHCP answer's server, under the shared name from the server the
# card names, and none at all, where the card's own image starts. QEMU
# models no Pi's Ethernet, so on the emulated Pis the card finds none, as on
# a Pi 3 A+ or a Zero 2 W, and boots its own image into the test kernel
# (sdcard-boot.sh --netboot): the Pi 3 card's boot.scr under U-Boot 2023.01,
# and the card for any board, whose U-Boot 2025.01 runs the script through
# the card's uboot.env. Included from tests.cmake, which sets
# ZQ_BOOTSTRAP_EFI and zq_system_zqimage; handover.cmake sets
# ZQ_PAYLOADS_DIR.

foreach(case "board-name;board;" "shared-name;shared;10.0.2.2" "card-image;none;")
  list(GET case 0 name)
  list(GET case 1 serve)
  list(GET case 2 server)
  set(test system.netboot.virt.${name}.u-boot-2023.01)
  add_test(NAME ${test}
           COMMAND bash ${CMAKE_SOURCE_DIR}/test/system/netboot.sh
                   ${CMAKE_BINARY_DIR}/system/netboot.virt.${name}
                   --bootstrap "${ZQ_BOOTSTRAP_EFI}" --zqimage "${zq_system_zqimage}"
                   --payloads "${ZQ_PAYLOADS_DIR}" --serve ${serve} --server "${server}"
                   --expect netboot-dhcp.expect --expect netboot-${name}.expect
                   --expect netboot-virt.expect)
  set_tests_properties(${test} PROPERTIES
                       LABELS system TIMEOUT 90 ENVIRONMENT ${zq_system_environment})
endforeach()

zq_sdcard_test(netboot.rpi3 u-boot-2023.01 --board rpi3 --netboot)
zq_sdcard_test(netboot.any.rpi4 u-boot-2025.01 --board any --machine raspi4b --netboot)
