// A stand-in kernel for the emulated boots: a valid AArch64 executable with
// one 4-byte segment linked at address 0 and no dynamic section, so it cannot
// be moved. Address 0 is where the Raspberry Pi 3/4 board reserves its
// processor spin area, so the kernel scan reports the collision together
// with the whole regions list - everything the first half of the boot
// reserved - and the boot ends through the panic path, whatever the loading
// steps can do.
	.text
	.global _start
_start:
	b	_start
