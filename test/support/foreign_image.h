#pragma once
// Packed images laid out as another image builder may lay them out: the
// parts of the module area in any order, contents at any alignment, gaps,
// the entry table at any byte. Everything the format allows and zqimage pack
// never makes, for the tests that hold the boot, the tools and the simulator
// to one rule. Test code only: no mode of the image builder.

#include <cstdint>
#include <string>
#include <vector>
#include "hostlib/packer.h"

struct Foreign_layout
{
  // The parts of the module area after the image attribute block, in order.
  enum Part
  {
    Header,     // the header and the entry table
    Strings,    // every string, each module's attribute block after its strings
    Attributes, // all module attribute blocks together
    Contents,
  };

  std::string name;
  std::vector<Part> order;
  std::uint64_t contents_alignment = 4096;
  std::uint64_t gap = 0;               // zero bytes before every part
  bool misaligned_entries = false;     // the entry table at 4 mod 8
  bool empty_image_attributes = false; // "ATTR" and the closing byte
  // Modules without attributes: offset 0 (the entry's own magic), or an
  // empty block of their own.
  bool empty_attribute_blocks = false;
};

// The layouts the conformance tests run, named for what sets them apart.
std::vector<Foreign_layout> foreign_layouts();

// `bare` packed with `input` in the given layout: the PE headers and the
// image info record as zqimage pack fills them, the module area laid out
// anew. Throws Host_error as pack_image does.
std::vector<std::uint8_t> pack_foreign(std::vector<std::uint8_t> const &bare,
                                       Pack_input const &input, Foreign_layout const &layout);
