# The network boot of a card of zqimage sdcard --netboot: on QEMU virt
# under U-Boot qemu_arm64 with QEMU's user-mode DHCP and TFTP, with the
# script the cards carry (netboot.sh): the image under the board's own name
# from the DHCP answer's server, under the shared name from the server the
# card names, and none at all, where the card's own image starts. QEMU
# models no Pi's Ethernet, so on the emulated Pis the card finds none, as on
# a Pi 3 A+ or a Zero 2 W, and boots its own image into the test kernel
# (sdcard-boot.sh --netboot): the Pi 3 card's boot.scr under U-Boot 2023.01,
# and the card for any board, whose U-Boot 2025.01 runs the script through
# the card's uboot.env. Included from tests.cmake, whose zq_rig_test
# registers each run.

zq_machine_firmwares(zq_netboot_firmware virt NETWORK)
foreach(case "board-name;board" "shared-name;shared;--server;10.0.2.2" "card-image;none")
  list(POP_FRONT case name serve)
  zq_rig_test(netboot netboot.virt.${name} FIRMWARE ${zq_netboot_firmware}
              --serve ${serve} ${case}
              --expect netboot-dhcp.expect --expect netboot-${name}.expect
              --expect netboot-virt.expect)
endforeach()

zq_rig_test(sdcard-boot sdcard.netboot.rpi3 FIRMWARE u-boot-2023.01 --board rpi3 --netboot)
zq_rig_test(sdcard-boot sdcard.netboot.any.rpi4 FIRMWARE u-boot-2025.01 --board any --machine raspi4b --netboot)
