#pragma once
// Device trees for the tests: the compiled fixtures of test/fixtures and the
// real board trees that scripts/setup.sh extracts, held 8-byte aligned in
// host memory. Outside a simulated board the physical address of a host
// byte is its pointer, so a tree's address() is what a board would hand over.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "memory/phys.h"

struct Dtb
{
  std::vector<std::uint64_t> words; // the tree, then zero padding to a whole word
  std::size_t size = 0;

  unsigned char *bytes() { return reinterpret_cast<unsigned char *>(words.data()); }
  std::uint64_t address() { return Phys::addr(words.data()); }

  static Dtb from_file(std::string const &path)
  {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(data.empty()) << "no device tree at " << path
                               << " (fixtures: build the dt_fixtures target; board trees: run"
                                  " scripts/setup.sh)";
    Dtb t;
    t.size = data.size();
    t.words.resize(data.size() / 8 + 2);
    std::memcpy(t.words.data(), data.data(), data.size());
    return t;
  }

  static Dtb fixture(std::string const &name)
  {
    return from_file(std::string(ZQ_DT_FIXTURE_DIR) + "/" + name + ".dtb");
  }

  static Dtb board(std::string const &file)
  {
    return from_file(std::string(ZQ_BOARD_DTB_DIR) + "/" + file);
  }

  // The same from Debian 13's kernel (6.12), the first with the Pi 5's tree.
  static Dtb board_6_12(std::string const &file)
  {
    return from_file(std::string(ZQ_BOARD_DTB_6_12_DIR) + "/" + file);
  }

  // The Pi 5 D0 stepping's tree, from Debian 13's backported kernel.
  static Dtb board_d0() { return from_file(std::string(ZQ_BOARD_DTB_D0_DIR) + "/bcm2712-d-rpi-5-b.dtb"); }

  std::vector<std::uint8_t> copy() { return std::vector<std::uint8_t>(bytes(), bytes() + size); }
};
