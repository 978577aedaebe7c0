#pragma once
// Little-endian fields at any alignment. Both the image (AArch64) and the host
// tools (x86-64) are little-endian, so a byte copy is the whole conversion.

#include <cstdint>
#include <cstring>

namespace Le {

template <typename T> inline T load(const void *p)
{
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T> inline void store(void *p, T v) { std::memcpy(p, &v, sizeof v); }

}
