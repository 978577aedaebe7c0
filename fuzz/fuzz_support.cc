/*
 * Turns one fuzz input into the parts, packed image and simulated board a harness needs. Input is
 * cut at a marker, payload_input lists the parts as modules, and pack puts them behind a bare
 * image; boot and on_board both load the result through with_board. The bare image and each
 * model's RAM are built on first use and kept in function-local statics, so later runs share them.
 */
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include "hostlib/bare_image.h"
#include "test/support/elf_builder.h"
#include "formats/module_image.h"
#include "hostlib/pe_image.h"
#include "test/support/test_kernel.h"

namespace Fuzz {

// Yields at least one part, so callers may read parts[0] unchecked: empty input gives one empty
// part, and a marker at the very end adds an empty last part.
std::vector<Bytes> split_parts(const std::uint8_t *data, std::size_t size)
{
  std::vector<Bytes> parts;
  const std::uint8_t *marker = reinterpret_cast<const std::uint8_t *>(part_marker);
  std::size_t const marker_size = sizeof part_marker - 1;
  const std::uint8_t *end = data + size;
  const std::uint8_t *from = data;
  for (;;)
    {
      const std::uint8_t *at = std::search(from, end, marker, marker + marker_size);
      parts.emplace_back(from, at);
      if (at == end)
        return parts;
      from = at + marker_size;
    }
}

// split_parts gives the same parts back only if no marker forms inside a part or across its edge;
// an empty list comes back as one empty part.
Bytes join_parts(std::vector<Bytes> const &parts)
{
  Bytes out;
  for (std::size_t i = 0; i < parts.size(); ++i)
    {
      if (i)
        out.insert(out.end(), part_marker, part_marker + sizeof part_marker - 1);
      out.insert(out.end(), parts[i].begin(), parts[i].end());
    }
  return out;
}

std::string text_of(Bytes const &part)
{
  std::string s(part.begin(), part.end());
  return s.substr(0, s.find('\0'));
}

namespace {

// One loadable segment of code at `base`, entered at its start.
Bytes program(std::uint64_t base)
{
  Elf_spec elf;
  elf.entry = base;
  elf.segments.push_back(Elf_segment{1, 5, base, 0, pattern_bytes(0x1800), 0x3000, 0x1000});
  return build_elf(elf);
}

}

Bytes test_kernel() { return build_test_kernel(Test_kernel_spec{}).file; }
Bytes test_root_pager() { return program(0x800000); }
Bytes test_root_task() { return program(0x900000); }

Pack_input payload_input(Bytes kernel, Bytes root_pager, Bytes root_task,
                         std::string bootstrap_cmdline, std::string kernel_cmdline)
{
  Pack_input in;
  in.bootstrap_cmdline = std::move(bootstrap_cmdline);
  auto module = [&in](unsigned kind, const char *name, Bytes contents, std::string cmdline) {
    if (contents.empty())
      return; // the packer refuses empty modules; the boot would too
    Module_spec m;
    m.kind = kind;
    m.name = name;
    // A kernel given "" therefore gets "ombrel", not the declared default "ombrel -nokdx".
    m.cmdline = cmdline.empty() ? name : cmdline;
    m.contents = std::move(contents);
    in.modules.push_back(std::move(m));
  };
  module(Mod_info::Kernel, "ombrel", std::move(kernel), std::move(kernel_cmdline));
  module(Mod_info::Root_pager, "anchor", std::move(root_pager), "");
  module(Mod_info::Root_task, "roottask", std::move(root_task), "roottask rom/config");
  module(Mod_info::Ordinary, "rom/config", Bytes{'c', 'f', 'g', '\n'}, "");
  return in;
}

Bytes pack(Pack_input const &input)
{
  static Bytes const bare = make_bare_image();
  return pack_image(bare, input);
}

namespace {

struct Board_place
{
  std::uint64_t ram_size;
  Sim_board_config config;
};

// Small boards, so that presetting or a search over all RAM stays cheap: the
// Pi 3 with 64 MiB, the Pi 5 with 1 GiB (its tree names the RAM).
Board_place place_of(Board_model model)
{
  Sim_board_config c;
  c.model = model;
  if (model == Board_model::Rpi5)
    {
      c.ram_size = 1ull << 30;
      return {c.ram_size, c};
    }
  c.ram_size = 64ull << 20;
  c.vc_ram_size = static_cast<std::uint32_t>(c.ram_size);
  // 48 MiB, which leaves 16 MiB for the image below the top of the 64 MiB RAM.
  c.image_address = 0x3000000;
  return {c.ram_size, c};
}

}

namespace {

bool with_board(Board_model model, Bytes const &image, Bytes const &dtb,
                std::function<void(Sim_board &)> const &run)
{
  static std::unique_ptr<Sim_memory> memories[3];
  Board_place place = place_of(model);
  // Indexed by the enum's value, which must stay below 3. Boards of one model use the same memory,
  // so run must not start another of that model.
  std::unique_ptr<Sim_memory> &ram = memories[static_cast<int>(model)];
  if (!ram)
    ram = std::make_unique<Sim_memory>(place.ram_size);

  place.config.dtb = dtb;
  Sim_board board(place.config, *ram);
  try
    {
      board.load_image(image);
    }
  catch (Host_error const &)
    {
      return false;
    }
  // Outside the try, so that a Host_error from run reaches the caller instead of passing for an
  // image that did not load.
  run(board);
  return true;
}

}

Sim_board::Outcome boot(Board_model model, Bytes const &image, Bytes const &dtb)
{
  // Kept when with_board returns false without calling the lambda.
  Sim_board::Outcome outcome = Sim_board::Outcome::Returned;
  with_board(model, image, dtb, [&](Sim_board &board) { outcome = board.boot(); });
  return outcome;
}

bool on_board(Board_model model, Bytes const &image, std::function<void(Sim_board &)> const &run)
{
  return with_board(model, image, {}, run);
}

}
