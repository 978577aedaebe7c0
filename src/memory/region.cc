// Regions, the two region lists of the boot and the searches over them.
#include "memory/region.h"

#include <cstring>
#include "console/panic.h"
#include "console/stdio.h"
#include "formats/status.h"

Region const *Region_list::lowest_overlapping(Region const &r) const
{
  Region const *lowest = nullptr;
  for (Region const *p = _storage; p < _end; ++p)
    if (p->overlaps(r) && (!lowest || p->begin() < lowest->begin()))
      lowest = p;
  return lowest;
}

void Region_list::add_uncovered(Region const &r)
{
  for_each_uncovered(r, [&](std::uint64_t first, std::uint64_t last) {
    Region piece = r;
    piece.begin(first);
    piece.end(last);
    add(piece);
  });
}

namespace {

// The reports of a failed check name the place of the original check.
constexpr const char *source = "pkg/bootstrap/server/src/region";

constexpr Assert_site ctor_site{
  source, 24,
  "Region::Region(long long unsigned int, long long unsigned int, const char*, Region::Type, "
  "short int, bool)"};
constexpr Assert_site start_size_site{
  source, 38,
  "static Region Region::start_size(long long unsigned int, long long unsigned int, "
  "const char*, Region::Type, short int, bool)"};
constexpr Assert_site set_begin_site{source, 47, "void Region::begin(long long unsigned int)"};
constexpr Assert_site set_end_site{source, 53, "void Region::end(long long unsigned int)"};

unsigned long long ull(std::uint64_t v) { return v; }
long long mb(std::uint64_t bytes) { return static_cast<long long>(bytes >> 20); }

}

Region ram_storage[ram_list_capacity];
Region regions_storage[regions_list_capacity];
Region_list ram;
Region_list regions;
Memory_layout mem_layout(&ram, &regions);

const char module_region_name[] = ".Module";
const char memreserve_region_name[] = ".memreserve";

// ---------------------------------------------------------------- Region

Region::Region(std::uint64_t begin, std::uint64_t end, const char *name, Type type, short sub_type,
               bool flag)
: _begin(begin), _end(end), _name(name), _type(type),
  _sub_type(static_cast<std::uint8_t>(sub_type)), _flag(flag)
{
  check(_begin <= _end, "_begin <= _end", ctor_site);
}

Region Region::start_size(std::uint64_t begin, std::uint64_t size, const char *name, Type type,
                          short sub_type, bool flag)
{
  check(size > 0, "size > 0", start_size_site);
  return Region(begin, begin + size - 1, name, type, sub_type, flag);
}

void Region::begin(std::uint64_t b)
{
  _begin = b;
  check(_begin <= _end, "_begin <= _end", set_begin_site);
}

void Region::end(std::uint64_t e)
{
  _end = e;
  check(_begin <= _end, "_begin <= _end", set_end_site);
}

const char *region_type_name(Region::Type type)
{
  static const char *const names[] = {
    "Gap   ", "Kern  ", "Anchor", "Boot  ", "Root  ", "Arch  ", "Ram   ", "Info  ",
  };
  return names[type];
}

void print_name_tail(const char *name, const char *fallback)
{
  if (!name)
    {
      Stdio::printf("%s", fallback);
      return;
    }
  // Module names are paths; the end of the first word says the most.
  constexpr std::size_t max_tail = 56;
  const char *blank = std::strchr(name, ' ');
  std::size_t len = blank ? static_cast<std::size_t>(blank - name) : std::strlen(name);
  const char *tail = len > max_tail ? name + len - max_tail : name;
  Stdio::printf("%.*s", static_cast<int>(name + len - tail), tail);
}

void print_range(const Region &r)
{
  Stdio::printf("  [%9llx, %9llx] {%9llx}", ull(r.begin()), ull(r.end()), ull(r.size()));
}

void Region::print() const
{
  Stdio::printf("  ");
  print_range(*this);
  Stdio::printf(" %s ", region_type_name(_type));
  if (_name && _name[0] == '.')
    Stdio::printf("%s", _name + 1);
  else if (_name)
    print_name_tail(_name, "");
  Stdio::printf("\n");
}

// ---------------------------------------------------------------- Region_list

void Region_list::init(Region *storage, unsigned capacity, const char *name,
                       std::uint64_t max_combined_size, std::uint64_t address_limit)
{
  _storage = storage;
  _end = storage;
  _storage_end = storage + capacity;
  _name = name;
  _max_combined_size = max_combined_size;
  _address_limit = address_limit;
  _combined_size = 0;
}

void Region_list::add(Region r, bool may_overlap)
{
  if (r.invalid())
    {
      Stdio::printf("  WARNING: trying to add invalid region to %s list.\n", _name);
      return;
    }

  // All ones means no limit: a region may reach the top of the address space.
  bool const limited = _address_limit != unlimited;
  if (limited && r.begin() >= _address_limit)
    {
      Stdio::printf("  Dropping '%s' region ", _name);
      print_range(r);
      Stdio::printf(" due to %lld MB address limit\n", mb(_address_limit));
      return;
    }
  if (limited && r.end() >= _address_limit)
    {
      Stdio::printf("  Limiting '%s' region ", _name);
      print_range(r);
      Stdio::printf(" to ");
      r.end(_address_limit - 1);
      print_range(r);
      Stdio::printf(" due to %lld MB address limit\n", mb(_address_limit));
    }

  // All ones means no limit here too: whatever the regions added so far sum
  // to (a tree may reserve nearly the whole address space, and the sum grows
  // again with every region added back after a cut), nothing is dropped.
  bool const size_limited = _max_combined_size != unlimited;
  if (size_limited && _combined_size >= _max_combined_size)
    {
      Stdio::printf("  Dropping '%s' region ", _name);
      print_range(r);
      Stdio::printf(" due to %lld MB size limit\n", mb(_max_combined_size));
      return;
    }
  // Written as a difference: combined + size could wrap past the top.
  std::uint64_t room = _max_combined_size - _combined_size;
  if (size_limited && r.size() > room)
    {
      Stdio::printf("  Limiting '%s' region ", _name);
      print_range(r);
      Stdio::printf(" to ");
      r.end(r.begin() + room - 1);
      print_range(r);
      Stdio::printf(" due to %lld MB size limit\n", mb(_max_combined_size));
    }

  add_nolimitcheck(r, may_overlap);
}

void Region_list::add_nolimitcheck(Region const &r, bool may_overlap)
{
  // A region whose first and last address are equal is passed over, except
  // module contents: a one-byte module is a module like any other, and
  // without its region presetting would overwrite it and the kernel would be
  // told its byte is free.
  if (r.begin() == r.end() && r.name() != module_region_name)
    return;

  if (_end == _storage_end)
    {
      merge_adjacent();
      if (_end == _storage_end)
        panic("%s\n", Status_words(Boot_status::Region_overflow).text);
    }

  Region *pos = _end;
  if (_end != _storage && r.begin() <= (_end - 1)->end())
    for (Region *p = _storage; p < _end; ++p)
      if (p->end() >= r.begin())
        {
          if (!may_overlap && r.end() >= p->begin())
            report_overlap(r, *p);
          pos = p;
          break;
        }

  std::memmove(pos + 1, pos, static_cast<std::size_t>(_end - pos) * sizeof(Region));
  *pos = r;
  ++_end;
  _combined_size += r.size();
}

namespace {

bool same_kind(Region const &a, Region const &b)
{
  return a.type() == b.type() && a.sub_type() == b.sub_type() && a.flag() == b.flag()
         && a.name() == b.name();
}

}

void Region_list::merge_adjacent()
{
  Region *p = _storage;
  while (p < _end && p + 1 < _end)
    {
      Region *q = p + 1;
      if (same_kind(*p, *q) && near_enough_to_merge(p->end(), q->begin()))
        {
          // The union of the two: in a weakly ordered list q may begin below p
          // or lie inside it, and neither may shorten p.
          if (q->end() > p->end())
            p->end(q->end());
          if (q->begin() < p->begin())
            p->begin(q->begin());
          remove(q);
        }
      else
        p = q;
    }
}

bool Region_list::cut_out(Region const &r)
{
  Region *p = first_containing(r);
  if (!p)
    return false;
  cut_from(p, r);
  return true;
}

void Region_list::cut_out_named(Region const &r, const char *name)
{
  for (Region *p = _storage; p < _end;)
    if (p->name() == name && p->overlaps(r))
      {
        cut_from(p, Region(p->begin() > r.begin() ? p->begin() : r.begin(),
                           p->end() < r.end() ? p->end() : r.end()));
        p = _storage; // a removal or a split moved the entries
      }
    else
      ++p;
}

void Region_list::cut_from(Region *p, Region const &r)
{
  if (p->begin() == r.begin() && p->end() == r.end())
    remove(p);
  else if (p->begin() == r.begin())
    p->begin(r.end() + 1);
  else if (p->end() == r.end())
    p->end(r.begin() - 1);
  else
    {
      Region tail = *p;
      tail.begin(r.end() + 1);
      p->end(r.begin() - 1);
      // Splitting adds no memory: the combined size stays what it was.
      std::uint64_t combined = _combined_size;
      add(tail);
      _combined_size = combined;
    }
}

Region *Region_list::first_overlapping(Region const &r)
{
  for (Region *p = _storage; p < _end; ++p)
    if (p->overlaps(r))
      return p;
  return nullptr;
}

Region *Region_list::first_containing(Region const &r)
{
  for (Region *p = _storage; p < _end; ++p)
    if (p->contains(r))
      return p;
  return nullptr;
}

bool Region_list::covers(Region const &r, Region::Type type) const
{
  std::uint64_t from = r.begin();
  for (;;)
    {
      Region const *holder = nullptr;
      for (Region const *p = _storage; p < _end && !holder; ++p)
        if (p->type() == type && p->begin() <= from && from <= p->end())
          holder = p;
      if (!holder)
        return false;
      if (holder->end() >= r.end())
        return true;
      from = holder->end() + 1;
    }
}

namespace {

// Rounds up to a multiple of align (a power of two); false when that wraps.
bool round_up(std::uint64_t v, std::uint64_t align, std::uint64_t *out)
{
  std::uint64_t r = (v + align - 1) & ~(align - 1);
  if (r < v)
    return false;
  *out = r;
  return true;
}

}

std::uint64_t Region_list::find_free_area(Region const &window, std::uint64_t size,
                                          unsigned align_exp)
{
  std::uint64_t align = std::uint64_t(1) << align_exp;
  std::uint64_t candidate;
  if (!round_up(window.begin(), align, &candidate))
    return 0;
  for (;;)
    {
      std::uint64_t last = candidate + size - 1;
      if (last < candidate || last > window.end())
        return 0;
      Region *p = first_overlapping(Region(candidate, last));
      if (!p)
        return candidate;
      if (p->end() == ~0ull || !round_up(p->end() + 1, align, &candidate))
        return 0;
    }
}

void Region_list::remove(Region *entry)
{
  std::memmove(entry, entry + 1, static_cast<std::size_t>(_end - entry - 1) * sizeof(Region));
  --_end;
}

void Region_list::print_all() const
{
  Stdio::printf("Regions of list '%s'\n", _name);
  // The list may be ordered only weakly, so each pass picks the lowest entry
  // above the one printed before.
  bool first_pass = true;
  std::uint64_t previous = 0;
  for (Region const *slot = _storage; slot < _end; ++slot)
    {
      Region const *lowest = nullptr;
      for (Region const *p = _storage; p < _end; ++p)
        if ((first_pass || p->begin() > previous) && (!lowest || p->begin() < lowest->begin()))
          lowest = p;
      if (!lowest)
        lowest = slot;
      lowest->print();
      previous = lowest->begin();
      first_pass = false;
    }
}

void Region_list::report_overlap(Region const &r, Region const &entry) const
{
  Stdio::printf("  New region for list %s:\t", _name);
  r.print();
  Stdio::printf("  overlaps with:         \t");
  entry.print();
  print_all();
  panic("%s", Status_words(Boot_status::Region_overlap).text);
}

std::uint64_t Region_list::print_ram_summary(bool with_total) const
{
  std::uint64_t total = 0;
  for (Region const *p = _storage; p < _end; ++p)
    {
      Stdio::printf("  RAM: %016llx - %016llx: %lldkB\n", ull(p->begin()), ull(p->end()),
                    static_cast<long long>(p->size() / 1024));
      total += p->size();
    }
  if (with_total)
    Stdio::printf("  Total RAM: %lldMB\n", mb(total));
  return total;
}

// ---------------------------------------------------------------- Memory_layout

std::uint64_t Memory_layout::lowest_free_in_ram(std::uint64_t size, std::uint64_t lowest,
                                                std::uint64_t highest, unsigned align_exp,
                                                unsigned node)
{
  // 0 stands for failure, so no answer may be 0.
  std::uint64_t lower = lowest > 8 ? lowest : 8;
  for (Region const &r : *_ram)
    {
      if (r.end() <= lower || highest <= r.begin())
        continue;
      Region window(r.begin() > lower ? r.begin() : lower, r.end() < highest ? r.end() : highest,
                    "ram for modules", Region::Gap);
      if (_filter && !_filter(window, node))
        continue;
      if (std::uint64_t a = _regions->find_free_area(window, size, align_exp))
        return a;
    }
  return 0;
}
