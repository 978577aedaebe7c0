#pragma once
// Reading a packed image back, for listing and verifying. Unlike the
// bootstrapper, which trusts the image it is part of, every offset and size
// is checked against the module area: a damaged image gives a Pack_error
// naming the field. The image is read in place; module contents are never
// copied.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include "tools/host/host_io.h"
#include "tools/host/packer.h"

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
  std::vector<std::string> signers; // one per signature; empty when unsigned
};

// The module area, where every part of the module information and every
// module's contents must lie, runs from the image attribute block (the
// area's first part) to the end of the section holding it, as the loader
// lays that out. A module's attribute block lies inside the module
// information itself, from the header to the farthest NUL of its strings,
// the part the bootstrapper keeps reserved; an entry without attributes
// points at bytes there that do not read "ATTR".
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
