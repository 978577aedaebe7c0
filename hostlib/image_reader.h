#pragma once
// Reading a packed image back, for listing, verifying, signing, putting on
// a card and simulating: through the reader the boot uses (formats/pe.h,
// formats/module_image.h), so every tool accepts what the boot accepts and
// refuses what it refuses, in the boot's words. A damaged image gives a
// Host_error naming the part. The image is read in place; module contents are
// never copied.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include "formats/status.h"
#include "hostlib/host_io.h"
#include "hostlib/packer.h"

// The words of a status of the boot's readers (describe of formats/status.h).
std::string describe(Boot_status const &status);

using Attributes = std::vector<std::pair<std::string, std::string>>;

struct Packed_module
{
  unsigned index;
  unsigned kind;
  std::string name;
  std::string cmdline;
  std::string md5_compressed;
  std::string md5;
  std::uint32_t size_uncompressed;
  Attributes attributes;
  Bytes_view contents; // in the image's bytes
};

struct Packed_image
{
  std::shared_ptr<Byte_source const> source; // the image's bytes, kept while in use
  Attributes image_attributes;
  std::string bootstrap_cmdline;
  std::vector<Packed_module> modules;
  std::uint64_t end_of_bootstrapper;
  std::uint64_t attr_offset;
  std::uint64_t header_offset;
  // The module information's span from the image base: its lowest byte and
  // just past its farthest (header, entries, strings, attribute blocks).
  std::uint64_t info_begin;
  std::uint64_t info_end;
  std::vector<std::string> signers; // one per signature; empty when unsigned
};

// The module area, where every part of the module information and every
// module's contents must lie in any order, runs from the image attribute
// block (the area's first part) to the end of what the loader copies from
// the file of the section holding it. An entry whose attribute offset does
// not lead to "ATTR" inside the area has no attributes.
Packed_image read_packed_image(std::shared_ptr<Byte_source const> source);
Packed_image read_packed_image(std::vector<std::uint8_t> file);
// The image file at path, mapped; errors name the file.
Packed_image read_packed_image_file(std::string const &path);

// The name the command line uses for a module kind.
const char *kind_name(unsigned kind);

// Every digest mismatch of the image, one sentence each; empty when all
// match. The contents are read piece by piece; entries that share their
// contents are hashed once.
std::vector<std::string> verify_digests(Packed_image const &image);
