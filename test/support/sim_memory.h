#pragma once
// Physical memory for a simulated board: one lazily backed host mapping
// that stands for the whole physical address range [0, size). Pages cost
// nothing until touched, so an 8 GiB board is cheap.

#include <cstddef>
#include <cstdint>

class Sim_memory
{
public:
  explicit Sim_memory(std::uint64_t size = 9ull << 30);   // covers the Pi 4's 8 GiB
  ~Sim_memory();
  Sim_memory(Sim_memory const &) = delete;
  Sim_memory &operator=(Sim_memory const &) = delete;

  template <typename T = unsigned char>
  T *at(std::uint64_t phys) const { return reinterpret_cast<T *>(_base + phys); }
  void write(std::uint64_t phys, const void *data, std::size_t n) const;
  std::uint64_t size() const { return _size; }

private:
  unsigned char *_base;
  std::uint64_t _size;
};
