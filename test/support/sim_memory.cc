/*
 * Backs the simulated RAM with one host mapping and points Phys::window_base at it, so physical
 * address p lies at the mapping's start plus p.
 */
#include "sim_memory.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include "phys.h"


Sim_memory::Sim_memory(std::uint64_t size) : _size(size)
{
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED)
  {
    std::perror("mmap of simulated RAM");
    std::abort();
  }
  _base = static_cast<unsigned char *>(p);
  Phys::window_base = reinterpret_cast<std::uintptr_t>(_base);
}

Sim_memory::~Sim_memory()
{
  munmap(_base, _size);
  // Cleared only while it still names this mapping; a Sim_memory built later keeps its window.
  if (Phys::window_base == reinterpret_cast<std::uintptr_t>(_base))
    Phys::window_base = 0;
}

void Sim_memory::write(std::uint64_t phys, const void *data, std::size_t n) const
{
  std::memcpy(_base + phys, data, n);
}
