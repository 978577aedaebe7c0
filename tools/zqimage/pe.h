#pragma once
// The PE32+ side of the image builder: reading the bare bootstrapper's
// headers, finding its image info record, and growing its last section over
// the module area so that the firmware loads the area with the image.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include "packer.h"

struct Pe_section
{
  std::string name;
  std::uint32_t virtual_size;
  std::uint32_t virtual_address;
  std::uint32_t raw_size;
  std::uint32_t raw_offset;
  std::size_t header_at;        // file offset of the section header

  // What the loader maps: VirtualSize, or the raw size when that is 0.
  std::uint64_t mapped_size() const { return virtual_size ? virtual_size : raw_size; }
};

struct Pe_image
{
  std::vector<std::uint8_t> file;
  std::uint32_t section_alignment;
  std::uint32_t file_alignment;
  std::uint32_t size_of_image;
  std::size_t size_of_image_at;  // file offset of the SizeOfImage field
  std::vector<Pe_section> sections;

  // File offset of the bytes [rva, rva + len) when they lie in one section's
  // raw data.
  std::optional<std::size_t> file_offset(std::uint64_t rva, std::uint64_t len) const;
  // The address relative to the image base of a file offset inside a
  // section's raw data.
  std::optional<std::uint64_t> rva(std::size_t file_offset) const;
  // The section with the highest address, the one the module area extends.
  Pe_section const &last_section() const;
};

// Checks the headers of a PE32+ AArch64 file; throws Pack_error naming what
// is wrong.
Pe_image read_pe(std::vector<std::uint8_t> file);

// File offset of the image info record: the first place its magic occurs.
// The bootstrapper's own bytes come first in the file, so in a packed image a
// module that holds the magic does not hide the record. Throws when the magic
// is missing or the record lies outside the sections.
std::size_t find_info_record(Pe_image const &image);

// Packs a bare bootstrapper: the module area goes on the next 4 KiB boundary
// after the last section, that section grows over it (VirtualSize,
// SizeOfRawData, SizeOfImage, the file padded to its raw data) and the
// image info record is filled in. Throws Pack_error for an image that is not
// a bare bootstrapper (its record magic missing or there twice) or has been
// packed already.
std::vector<std::uint8_t> pack_image(std::vector<std::uint8_t> bare, Pack_input const &input);
