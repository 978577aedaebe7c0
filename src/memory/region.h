#pragma once
// Address ranges and the two bounded, ordered lists that say what RAM exists
// (the RAM list) and what inside it is taken (the regions list).
//
// Invariants:
// - A Region always has begin <= end; end is inclusive. begin = end = 0 is
//   the invalid region.
// - Added without overlaps allowed, a list stays sorted by begin with no two
//   entries overlapping. With overlaps allowed an entry goes in front of the
//   first entry reaching up to its begin, so order is weaker; print_all sorts
//   on its own.
// - The combined size only grows: removing or trimming entries never lowers it.
// - A region whose first and last address are equal is never stored, unless it
//   stands for module contents (the ".Module" name object).
// - Names are not owned. ".Module" regions are recognised by the identity of
//   the shared string object, never by content; merging also compares names
//   by identity.

#include <cstdint>

class Region
{
public:
  enum Type : std::uint8_t
  {
    Gap,
    Kern,
    Anchor,
    Boot,
    Root,
    Arch,
    Ram,
    Info
  };

  Region() = default;
  Region(std::uint64_t begin, std::uint64_t end, const char *name = nullptr, Type type = Gap,
         short sub_type = 0, bool flag = false);
  static Region start_size(std::uint64_t begin, std::uint64_t size, const char *name = nullptr,
                           Type type = Gap, short sub_type = 0, bool flag = false);

  std::uint64_t begin() const { return _begin; }
  std::uint64_t end() const { return _end; }
  void begin(std::uint64_t b);
  void end(std::uint64_t e);
  std::uint64_t size() const { return _end - _begin + 1; }

  const char *name() const { return _name; }
  void name(const char *n) { _name = n; }
  Type type() const { return _type; }
  std::uint8_t sub_type() const { return _sub_type; }
  void sub_type(std::uint8_t s) { _sub_type = s; }
  bool flag() const { return _flag; }

  bool overlaps(const Region &o) const { return _end >= o._begin && _begin <= o._end; }
  bool contains(const Region &o) const { return _begin <= o._begin && _end >= o._end; }
  bool invalid() const { return _begin == 0 && _end == 0; }

  void print() const; // one region line

private:
  std::uint64_t _begin = 0;
  std::uint64_t _end = 0;
  const char *_name = nullptr;
  Type _type = Gap;
  std::uint8_t _sub_type = 0;
  bool _flag = false;
};

// The unit in which the boot places and releases memory.
constexpr std::uint64_t page_size = 4096;
// Whether a region ending at `end` and one beginning at `begin` lie near
// enough to merge (merge_adjacent): their pages touch or overlap.
inline bool near_enough_to_merge(std::uint64_t end, std::uint64_t begin)
{
  return (begin & ~(page_size - 1)) <= ((end + page_size - 1) & ~(page_size - 1));
}
inline std::uint64_t round_up_to_page(std::uint64_t v)
{
  return (v + page_size - 1) & ~(page_size - 1);
}

// Six-character display name of a region type.
const char *region_type_name(Region::Type type);

// The name tail rule: of the name's first word, at most the last 56
// characters. Prints `fallback` when there is no name.
void print_name_tail(const char *name, const char *fallback);

// The range text "  [%9llx, %9llx] {%9llx}".
void print_range(const Region &r);

class Region_list
{
public:
  static constexpr std::uint64_t unlimited = ~0ull;

  void init(Region *storage, unsigned capacity, const char *name,
            std::uint64_t max_combined_size = unlimited, std::uint64_t address_limit = unlimited);

  void add(Region r, bool may_overlap = false);
  void add_nolimitcheck(Region const &r, bool may_overlap = false);
  bool cut_out(Region const &r);
  // Takes every byte of r out of the entries whose name is the name object
  // `name`, shortening, splitting or removing them.
  void cut_out_named(Region const &r, const char *name);
  void merge_adjacent();
  Region *first_overlapping(Region const &r);
  Region *first_containing(Region const &r);
  // Whether entries of `type` together hold every byte of r (they may touch
  // one another; none has to hold r alone).
  bool covers(Region const &r, Region::Type type) const;
  // The entry with the lowest first address that lies on r. The whole list
  // is searched: entries added with overlaps allowed may stand out of order.
  Region const *lowest_overlapping(Region const &r) const;
  // Calls take(first, last) for each stretch of r that no entry holds, in
  // ascending order. take may add entries below last.
  template <typename Take> void for_each_uncovered(Region const &r, Take take) const;
  // Adds the stretches of r that no entry holds yet, each with r's name,
  // type, sub type and flag: for areas that others may have reserved already.
  void add_uncovered(Region const &r);
  std::uint64_t find_free_area(Region const &window, std::uint64_t size, unsigned align_exp);
  void remove(Region *entry);
  void print_all() const;
  std::uint64_t print_ram_summary(bool with_total) const;
  // Stops the boot over a region that would lie on `entry`: both region
  // lines, the whole list, then the "region overlap" panic.
  [[noreturn]] void report_overlap(Region const &r, Region const &entry) const;

  Region *begin() { return _storage; }
  Region *end() { return _end; }
  Region const *begin() const { return _storage; }
  Region const *end() const { return _end; }
  unsigned count() const { return static_cast<unsigned>(_end - _storage); }
  const char *name() const { return _name; }
  std::uint64_t combined_size() const { return _combined_size; }

private:
  // Takes r, which p holds wholly, out of p.
  void cut_from(Region *p, Region const &r);

  Region *_end = nullptr;
  Region *_storage_end = nullptr;
  Region *_storage = nullptr;
  const char *_name = nullptr;
  std::uint64_t _max_combined_size = unlimited;
  std::uint64_t _address_limit = unlimited;
  std::uint64_t _combined_size = 0;
};

template <typename Take> void Region_list::for_each_uncovered(Region const &r, Take take) const
{
  std::uint64_t first = r.begin();
  for (;;)
    {
      Region const *taken = lowest_overlapping(Region(first, r.end()));
      if (!taken)
        {
          take(first, r.end());
          return;
        }
      // Copies: take may add entries, which moves the ones behind.
      std::uint64_t const taken_begin = taken->begin(), taken_end = taken->end();
      if (taken_begin > first)
        take(first, taken_begin - 1);
      if (taken_end >= r.end())
        return;
      first = taken_end + 1;
    }
}

class Memory_layout
{
public:
  using Filter = bool (*)(Region const &window, unsigned node);

  constexpr Memory_layout(Region_list *ram, Region_list *regions, Filter filter = nullptr)
  : _ram(ram), _regions(regions), _filter(filter)
  {}

  // Lowest address >= max(lowest, 8), below highest, aligned to 2^align_exp,
  // with room for size bytes in one RAM bank and colliding with no taken
  // region; 0 when there is none.
  std::uint64_t lowest_free_in_ram(std::uint64_t size, std::uint64_t lowest, std::uint64_t highest,
                                   unsigned align_exp, unsigned node);

private:
  Region_list *_ram;
  Region_list *_regions;
  Filter _filter;
};

// The two lists of the boot, set up by the boot driver, and the layout over them.
constexpr unsigned ram_list_capacity = 32;
constexpr unsigned regions_list_capacity = 300;
extern Region ram_storage[ram_list_capacity];
extern Region regions_storage[regions_list_capacity];
extern Region_list ram;
extern Region_list regions;
extern Memory_layout mem_layout;

// Shared name object of every region that stands for module contents.
extern const char module_region_name[]; // ".Module"
// Shared name object of the regions that a device tree's memory reservation
// block adds: they keep the boot's own choices (placement, presetting) off
// firmware's memory, and give way to whatever lies at a fixed place.
extern const char memreserve_region_name[]; // ".memreserve"
