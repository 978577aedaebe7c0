#pragma once
// Region lists seen as their address ranges, for comparing a list with the
// ranges a test expects.

#include <cstdint>
#include <ostream>
#include <vector>
#include "memory/region.h"

struct Span
{
  std::uint64_t begin, end;
  bool operator==(Span const &o) const { return begin == o.begin && end == o.end; }
};

inline std::ostream &operator<<(std::ostream &os, Span const &s)
{
  return os << std::hex << "[" << s.begin << ", " << s.end << "]";
}

// The entries' [begin, end] in list order.
inline std::vector<Span> spans(Region_list const &list)
{
  std::vector<Span> v;
  for (Region const &r : list)
    v.push_back({r.begin(), r.end()});
  return v;
}
