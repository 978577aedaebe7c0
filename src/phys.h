#pragma once
// Physical memory as the core sees it.
//
// The firmware maps memory one to one, so in the image a physical address is
// the pointer itself. The host build simulates a board's RAM inside one host
// mapping; there every physical address is shifted by the window's base. All
// code that dereferences a physical address goes through these two helpers.

#include <cstdint>

namespace Phys {

#ifdef ZQ_HOST
extern std::uintptr_t window_base;   // set by the simulated board, 0 otherwise
// How many addresses the window spans (0 without a window), and what ends a
// run that names an address beyond it: shifted by the base, such an address
// would be the host's own memory.
extern std::uint64_t window_span;
extern void (*beyond_window)(std::uint64_t phys);
#else
constexpr std::uintptr_t window_base = 0;
#endif

template <typename T = void>
inline T *ptr(std::uint64_t phys)
{
#ifdef ZQ_HOST
  if (window_span && phys >= window_span)
    beyond_window(phys);
#endif
  return reinterpret_cast<T *>(static_cast<std::uintptr_t>(phys) + window_base);
}

inline std::uint64_t addr(const volatile void *p)
{ return reinterpret_cast<std::uintptr_t>(p) - window_base; }

}
