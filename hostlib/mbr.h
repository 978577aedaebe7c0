#pragma once
// The MBR partition table, as sdcard writes it and check-card reads it: the
// disk's first sector, with four partition entries of 16 bytes from byte
// 446 and the signature 55 AA at byte 510. An entry holds its status (0x80:
// bootable), its first and last sector as CHS addresses, its type, and its
// first sector and number of sectors as little-endian 32-bit words, which
// every reader that knows LBA (the boards' boot ROMs, U-Boot) takes.

#include <cstddef>
#include <cstdint>
#include "formats/le.h"

namespace Mbr {

constexpr std::size_t sector_size = 512;
constexpr std::size_t first_entry = 446; // the first partition's entry
constexpr std::size_t signature = 510;   // 0x55, 0xaa

// The fields of an entry.
constexpr std::size_t status = 0, first_chs = 1, type = 4, last_chs = 5;
constexpr Le::Field<std::uint32_t> first_lba{8}, sectors{12};

constexpr std::uint8_t bootable = 0x80;
constexpr std::uint8_t fat32_lba = 0x0c;
constexpr std::uint8_t gpt_protective = 0xee; // the whole disk is a GPT's

}
