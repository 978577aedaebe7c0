#pragma once
// The module provider over the packed module image, module placement and the
// module information block for the root task.

#include <cstdint>
#include "formats/module_image.h"
#include "zq-bootstrap/kernel_info.h"
#include "memory/phys.h"

// What the provider hands out for one module. end is exclusive.
struct Module_ref
{
  std::uint64_t start;
  std::uint64_t end;
  const char *name;
  const unsigned char *attrs;     // just past "ATTR", or nullptr
  const unsigned char *attrs_end; // where the module area ends: the block stays before it

  std::uint64_t size() const { return end - start; }
};

// Modules the board contributes at run time (the device tree on the Pi 5).
// The records the boot hands over at most: the image's modules and the
// board's own (the Pi 5's device tree) together.
constexpr unsigned module_list_capacity = 128;
// Whether the module list holds `records` records (Module_list_full).
inline Boot_status module_list_room(unsigned records)
{
  return records > module_list_capacity ? Boot_status::Module_list_full : Boot_status::Ok;
}

class Internal_module_list
{
public:
  class Entry
  {
  public:
    explicit Entry(const char *cmdline) : _cmdline(cmdline) {}
    virtual ~Entry() = default;
    virtual void fill(zqutil_zqmod *record) = 0; // start and end of the module

    Entry *next = nullptr;
    const char *cmdline() const { return _cmdline; }

  private:
    const char *_cmdline;
  };

  void push_front(Entry *e)
  {
    e->next = first;
    first = e;
    ++count;
  }

  Entry *first = nullptr;
  std::uint32_t count = 0;
};

class Boot_modules_image_mode
{
public:
  virtual ~Boot_modules_image_mode() = default;
  virtual void reserve_image_regions();
  virtual Module_ref module_at(unsigned index, bool uncompress = true) const;
  virtual std::uint32_t module_count() const;
  virtual zqutil_zqmod_info *construct_mbi(std::uint64_t mod_addr,
                                           Internal_module_list const &internals);
  // Module placement's step for one module: checks the target, prints the
  // moving line, records the new place (region, entry). The contents are
  // copied by move_modules_behind, one copy for each run of modules.
  virtual void move_module_to(unsigned index, std::uint64_t target);
  virtual short find_module_for_node(int kind, unsigned node) const;

private:
  // Stops the boot over the first module of size 0.
  void refuse_empty_modules() const;
  // The ".modinfo" regions: the header, the entries, the strings and the
  // attribute blocks, a region per stretch of them, not the bytes between.
  void reserve_module_info() const;
};

// Physical address of the module information header; set by init_modules_infos.
extern Mod_header *mod_header;

// The header's physical address.
inline std::uint64_t mod_header_address() { return reinterpret_cast<std::uintptr_t>(mod_header); }

// The module information as init_modules_infos read and checked it, at
// physical addresses; entries are read and written byte-wise, at any
// alignment.
extern Module_info mod_info;

// The bootstrapper's own command line, stored with the header.
inline const char *bootstrap_cmdline()
{
  return Phys::ptr<const char>(mod_info.bootstrap_cmdline());
}

// Module entry `index` in place: its physical address and its fields.
inline std::uint64_t mod_entry_address(unsigned index) { return mod_info.entry_address(index); }
inline Mod_info mod_entry(unsigned index) { return mod_info.entry(index); }
// Points entry `index` at contents that now start at `start`.
void set_mod_contents(unsigned index, std::uint64_t start);

// Physical address just past the farthest byte of the module information
// (header, entries, strings, attribute blocks); the ".modinfo" region ends
// one below it. Set by init_modules_infos.
extern std::uint64_t mod_info_end;

// The module area: from the image attribute block to the end of what the
// firmware loaded of the section holding it. init_modules_infos sets it and
// stops the boot when the module information or a module's contents lie
// outside it; an attribute offset that leaves it means no attributes.
extern std::uint64_t mod_area_begin, mod_area_end;

// Validates the image info record, locates the module information header and
// checks that everything the module information names lies in the module area.
void init_modules_infos();

// An item of a "nodes" value: its bytes, up to the ":" after it.
struct Nodes_item
{
  const unsigned char *text = nullptr;
  std::size_t length = 0;
};

// The nodes rule: does the module with these attributes (entries from
// attrs, none reaching past attrs_end) belong to node n (*belongs)? An item
// the rule cannot read is Nodes_item_invalid, with *refused that item: the
// module then belongs to no node.
Boot_status nodes_rule(const unsigned char *attrs, const unsigned char *attrs_end, unsigned node,
                       bool *belongs, Nodes_item *refused);
// The rule as the boot applies it: a refused item is named on the console
// ("Invalid 'nodes' range: ITEM").
bool module_belongs_to_node(const unsigned char *attrs, const unsigned char *attrs_end,
                            unsigned node);

// Module placement.
void move_modules_behind(Boot_modules_image_mode &provider, std::uint64_t mod_addr);
void mark_placed_modules();

class Module_sorter
{
public:
  static constexpr unsigned capacity = 256;
  // Whether the sorter takes `modules` modules (Module_sorter_full).
  static Boot_status room(unsigned modules)
  {
    return modules > capacity ? Boot_status::Module_sorter_full : Boot_status::Ok;
  }
  void insert(unsigned short index, Boot_modules_image_mode const &provider);
  unsigned count() const { return _count; }
  unsigned short operator[](unsigned i) const { return _indices[i]; }

private:
  unsigned short _indices[capacity];
  unsigned _count = 0;
};
