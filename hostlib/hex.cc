/*
 * Formats in a stack buffer; the longest result, 18 characters, fits.
 */
#include "hostlib/hex.h"

#include <cstdio>

std::string hex(std::uint64_t v)
{
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}
