#pragma once
// The PE32+ side of the image builder: reading the bare bootstrapper's
// headers, finding its image info record, and growing its last section over
// the module area so that the firmware loads the area with the image.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include "formats/pe.h"
#include "hostlib/host_io.h"
#include "hostlib/packer.h"

struct Packed_image;
struct Signing_key;

using Pe_section = Pe::Section;

struct Pe_image
{
  Bytes_view file; // lies elsewhere and must outlive the image
  std::uint32_t section_alignment;
  std::uint32_t file_alignment;
  std::uint32_t size_of_image;
  std::size_t size_of_image_at; // file offset of the SizeOfImage field
  std::vector<Pe_section> sections;
  // The certificate table (data directory 4): the Authenticode signatures,
  // appended after the sections. Unlike every other directory its place is a
  // file offset. Both 0 in an unsigned image.
  std::uint32_t certificate_table_offset = 0;
  std::uint32_t certificate_table_size = 0;
  Pe::Headers headers; // as the shared reader read them, over `file`

  // File offset of the bytes [rva, rva + len) when they lie in the part of
  // one section that the loader copies from the file.
  std::optional<std::size_t> file_offset(std::uint64_t rva, std::uint64_t len) const;
  // The address relative to the image base of a file offset inside the
  // part of a section that the loader copies from the file.
  std::optional<std::uint64_t> rva(std::size_t file_offset) const;
  // The section with the highest address, the one the module area extends.
  Pe_section const &last_section() const;
};

// Checks the headers of a PE32+ AArch64 file with the reader the boot uses
// (formats/pe.h); throws Host_error naming what is wrong in its words. Sections that overlap in memory are refused: the tools could not
// know which bytes the loader leaves there.
Pe_image read_pe(Bytes_view file);

// File offset of the image info record: the first place its magic occurs.
// The bootstrapper's own bytes come first in the file, so in a packed image a
// module that holds the magic does not hide the record. Throws when the magic
// is missing or the record lies outside the sections.
std::size_t find_info_record(Pe_image const &image);

// Packs a bare bootstrapper: the module area goes on the next 4 KiB boundary
// after the last section, that section grows over it (VirtualSize,
// SizeOfRawData, SizeOfImage, the file padded to its raw data) and the
// image info record is filled in. The bare image with its new headers is
// written first, then each module's contents, then the module information.
// Throws Host_error for an image that is not a bare bootstrapper (its record
// magic missing or there twice, a SizeOfImage beyond its sections), has been
// packed already or is signed.
void pack_image(Bytes_view bare, Pack_input const &input, Image_sink &out);
std::vector<std::uint8_t> pack_image(std::vector<std::uint8_t> const &bare,
                                     Pack_input const &input);

// Whether the bootstrapper of a packed image is byte for byte the bare
// image `bare`: the bytes pack_image would write from it, up to the module
// area, but for what packing fills in (the last section's sizes,
// SizeOfImage, the image info record; they are taken from the image) and
// what signing does (the checksum, the certificate table's entry).
struct Bootstrapper_comparison
{
  bool layout_differs = false; // the module area is not where `bare` puts it
  std::size_t compared = 0;    // bytes compared
  std::size_t differing = 0;
  std::size_t first_difference = 0; // file offset, when any differ
};
// Throws Host_error when `bare` is no bare bootstrapper.
Bootstrapper_comparison compare_bootstrapper(Bytes_view bare, Packed_image const &image);

// zqimage pack: the bare image BARE_PATH packed into OUT_PATH, which is
// written completely or not at all (see Output_file). `accept` sees the
// packed image as written before it takes the output's name; when it says
// no, nothing is written and the result is false. With `sign`, the accepted
// image is signed (sign_image) before it takes the name. Errors in the bare
// image name its file.
bool pack_image_file(std::string const &bare_path, Pack_input const &input,
                     std::string const &out_path,
                     std::function<bool(Packed_image const &)> const &accept,
                     Signing_key const *sign = nullptr);
