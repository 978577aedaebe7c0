#pragma once
// The PE32+ headers, read alike by the image builder in the files it extends
// and reads back, and by the bootstrapper in its own header, where the
// firmware copied it. Little-endian, offsets in bytes; fields are loaded
// byte-wise, at any alignment.

#include <cstddef>
#include <cstdint>
#include "formats/status.h"

namespace Pe {

constexpr std::size_t pe_offset = 0x3c; // 32-bit: where the "PE\0\0" signature is
constexpr std::size_t signature_size = 4;
constexpr std::size_t coff_header_size = 20;  // after the signature
constexpr std::size_t opt_size_of_image = 56; // 32-bit, inside the optional header
constexpr std::size_t section_header_size = 40;

// Offsets inside a section header.
constexpr std::size_t sec_virtual_size = 8;
constexpr std::size_t sec_virtual_address = 12;
constexpr std::size_t sec_raw_size = 16;
constexpr std::size_t sec_raw_offset = 20;

struct Section
{
  char name[9]; // NUL-terminated
  std::uint32_t virtual_size;
  std::uint32_t virtual_address;
  std::uint32_t raw_size;
  std::uint32_t raw_offset;
  std::size_t header_at; // file offset of the section header

  // What the loader maps: VirtualSize, or the raw size when that is 0.
  std::uint64_t mapped_size() const { return virtual_size ? virtual_size : raw_size; }
  // What it copies from the file; the rest of the mapped size is zero.
  std::uint64_t loaded_size() const { return raw_size < mapped_size() ? raw_size : mapped_size(); }
};

struct Headers
{
  const unsigned char *bytes; // the file, or the image where it was loaded
  std::size_t size;
  std::uint16_t machine;
  std::uint16_t section_count;
  std::uint32_t section_alignment;
  std::uint32_t file_alignment;
  std::uint32_t size_of_image;
  std::size_t size_of_image_at; // offset of the SizeOfImage field
  std::size_t section_table;    // offset of section header 0
  // The certificate table (data directory 4): a file offset, unlike every
  // other directory. Both 0 in an unsigned image.
  std::uint32_t certificate_table_offset;
  std::uint32_t certificate_table_size;
  // What an Authenticode digest leaves out of the headers: the checksum
  // field, and the certificate table's directory entry (0 when the
  // optional header has none); it covers the headers up to SizeOfHeaders.
  std::size_t checksum_at;
  std::size_t certificate_entry_at;
  std::uint32_t size_of_headers;

  Section section(unsigned index) const;
  // Just past the part of the section holding `rva` that the loader copies
  // from the file, kept inside SizeOfImage; 0 when no section's copied part
  // holds `rva`. Where the module area ends, for the boot and the tools.
  std::uint64_t loaded_end(std::uint64_t rva) const;
};

// The headers of the `size` bytes at `bytes`, a PE32+ AArch64 image with
// sections: the MZ header, the signature, the COFF and optional headers and
// every section header inside them. The sections themselves are not looked
// at. On an error *out holds the fields read up to it.
Boot_status read_headers(const unsigned char *bytes, std::size_t size, Headers *out);

// For a file of `file_size` bytes, as the image builder reads one: every
// section's raw data and the certificate table inside it, and each section's
// raw data beginning on the file alignment, as an image's must. The loader
// copies a section from where its header says: one moved off its place
// (damaged by a byte, say) would load bytes other than the ones built.
Boot_status check_file_extent(Headers const &headers, std::size_t file_size, unsigned *section);

}
