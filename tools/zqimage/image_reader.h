#pragma once
// Reading a packed image back, for listing and verifying. Unlike the
// bootstrapper, which trusts the image it is part of, every offset is checked
// against the file: a damaged image gives a Pack_error naming the field.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>
#include "packer.h"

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
  std::vector<std::uint8_t> contents;
};

struct Packed_image
{
  Attributes image_attributes;
  std::string bootstrap_cmdline;
  std::vector<Packed_module> modules;
  std::uint64_t end_of_bootstrapper;
  std::uint64_t attr_offset;
  std::uint64_t header_offset;
};

Packed_image read_packed_image(std::vector<std::uint8_t> file);

// The name the command line uses for a module kind.
const char *kind_name(unsigned kind);

// Every digest mismatch of the image, one sentence each; empty when all match.
std::vector<std::string> verify_digests(Packed_image const &image);
