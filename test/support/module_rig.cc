/*
 * Builds a packed image in simulated RAM and publishes it through the boot's global state, so that
 * the module steps can run on the host. The constructor prepares the region lists and the
 * platform, then pack writes the module area with a matching info record and has
 * init_modules_infos read them. The globals point into the rig, so only one rig may live at a
 * time. To move contents, pack without `reserve`, call put_module_at, then reserve_image.
 */
#include "test/support/module_rig.h"
#include <cstdio>
#include <cstring>
#include "formats/le.h"
#include "modules/image.h"
#include "memory/region.h"

Module_rig::Module_rig()
{
  ram.init(ram_storage, ram_list_capacity, "RAM");
  regions.init(regions_storage, regions_list_capacity, "regions");
  ram.add(Region(0, (1ull << 30) - 1, ".ram", Region::Ram));
  plat = &board;
  std::memset(record.bytes, 0, sizeof record.bytes);
}

// Clears the globals that were given the addresses of `board` and `record`, which die with the
// rig.
Module_rig::~Module_rig()
{
  plat = nullptr;
  mod_header = nullptr;
  mod_info = Module_info{};
  Image::set(0, 0, nullptr, 0);
}

void Module_rig::pack(Pack_input const &input, bool reserve, std::uint64_t start)
{
  image_start = start;
  Module_area area = build_module_area(input, bootstrap_size);
  memory.write(start + bootstrap_size, area.bytes.data(), area.bytes.size());

  // As the image builder leaves the record: addresses from an image base of 0.
  std::memcpy(record.bytes, Image_info_record::magic_text, sizeof Image_info_record::magic_text);
  Le::store<std::uint32_t>(record.bytes + Image_info_record::processing_marker,
                           Image_info_record::marker_packed);
  Le::store<std::uint64_t>(record.bytes + Image_info_record::format,
                           Image_info_record::format_value);
  Le::store<std::uint64_t>(record.bytes + Image_info_record::end_of_bootstrapper, bootstrap_size);
  Le::store<std::uint64_t>(record.bytes + Image_info_record::attribute_block, area.attr_offset);
  Le::store<std::uint64_t>(record.bytes + Image_info_record::header_offset, area.header_offset);
  Le::store<std::uint64_t>(record.bytes + Image_info_record::attribute_offset, area.attr_offset);
  // With the default start, the bootstrapper ends at 0x3010000, where the module area begins; the
  // last argument is one past the area's final byte.
  Image::set(start, start + bootstrap_size, &record, start + bootstrap_size + area.bytes.size());
  init_modules_infos();

  if (reserve)
    reserve_image();
}

void Module_rig::reserve_image()
{
  // Region ends are inclusive, hence the -1: the default start gives [0x3000000, 0x300ffff].
  regions.add(Region(image_start, image_start + bootstrap_size - 1, ".bootstrap", Region::Boot));
  board.reserve_image_regions();
}

void Module_rig::put_module_at(unsigned index, std::uint64_t address)
{
  Module_ref m = module(index);
  // The old and new ranges may overlap, which memcpy would not allow.
  std::memmove(memory.at(address), memory.at(m.start), m.size());
  set_mod_contents(index, address);
}

Module_spec module_spec(unsigned kind, std::string const &name, std::vector<std::uint8_t> contents)
{
  Module_spec s;
  s.kind = kind;
  s.name = name;
  s.cmdline = name + " args";
  s.contents = std::move(contents);
  return s;
}

std::string describe_regions()
{
  std::string text;
  for (Region const &r : regions)
    {
      char line[160];
      std::snprintf(line, sizeof line, "[%llx, %llx] %d %u %s\n",
                    static_cast<unsigned long long>(r.begin()),
                    static_cast<unsigned long long>(r.end()), r.type(), r.sub_type(),
                    r.name() ? r.name() : "-");
      text += line;
    }
  return text;
}
