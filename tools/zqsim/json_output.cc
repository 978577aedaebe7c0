// The run as JSON; field names are documented in docs/zqsim-json.md and kept
// stable: a field is added, never renamed.
#include "tools/zqsim/json_output.h"

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::ordered_json;

// Turns one simulated run into a single indented JSON object on the given stream. print_json()
// gathers the board's own facts, maps the exit status to a word and passes the hand-over to
// handover_json(), which builds the nodes, the ELF modules and the module block with the small
// converters above it. The converters share no state and return finished values, so they can be
// called in any order. Keys come out in the order they are inserted, because json is nlohmann's
// ordered_json. An empty optional becomes null and keeps its key.
json range(Ram_range const &r) { return {{"start", r.start}, {"end", r.end}}; }

// Status 4 takes the default branch. The statuses of a comparison do not get here, since --compare
// and --json exclude each other.
const char *end_name(int exit_status)
{
  switch (exit_status)
    {
    case 0: return "handover";
    case 2: return "reset";
    case 3: return "halt";
    default: return "no_device";
    }
}

// The json() casts give both branches one type. A value of 0 stays 0; null means that the optional
// is empty.
json optional_value(std::optional<std::uint32_t> v) { return v ? json(*v) : json(nullptr); }

// A descriptor's end is its last byte, while range() writes an end one past the last byte: 1 GiB
// at 0 ends at 1073741823 here and at 1073741824 there.
json info_page(Handover_info_page const &p)
{
  json descriptors = json::array();
  for (Handover_descriptor const &d : p.descriptors)
    descriptors.push_back({{"start", d.start},
                           {"end", d.end},
                           {"type", d.type},
                           {"type_name", descriptor_type_name(d.type)},
                           {"sub_type", d.sub_type},
                           {"flag", d.flag}});
  return {{"address", p.address},
          {"node", p.node},
          {"version", p.version},
          {"root_pager_entry", p.root_pager_entry},
          {"root_task_entry", p.root_task_entry},
          {"module_block", p.module_block},
          {"platform_name", p.platform_name},
          {"descriptor_offset", p.descriptor_offset},
          {"descriptors", descriptors}};
}

json options(Handover_options const &o)
{
  json j = {{"address", o.address}, {"in_ram", o.in_ram}};
  // A record outside the RAM has no fields to show, so a reader must test in_ram before looking
  // for the keys added below.
  if (!o.in_ram)
    return j;
  j.update({{"magic", o.magic},
            {"version", o.version},
            {"node", o.node},
            {"flags", o.flags},
            {"kmemsize", optional_value(o.kmemsize)},
            {"tbuf_entries", optional_value(o.tbuf_entries)},
            {"out_buf", optional_value(o.out_buf)},
            {"serial",
             {{"clock", o.uart_clock},
              {"baud", o.uart_baud},
              {"irq", o.uart_irq},
              {"register_shift", o.uart_reg_shift},
              {"access", o.uart_access},
              {"base", o.uart_base}}},
            {"cpu_release_address", o.cpu_release_address},
            {"kdx_command", o.kdx_cmd ? json(*o.kdx_cmd) : json(nullptr)}});
  return j;
}

json module_block(Handover_module_block const &b)
{
  json j = {{"address", b.address}, {"in_ram", b.in_ram}};
  // As in options(), a block outside the RAM is reported by its address alone.
  if (!b.in_ram)
    return j;
  json modules = json::array();
  unsigned index = 0;
  for (Handover_module const &m : b.modules)
    modules.push_back({{"index", index++},
                       {"kind", record_kind(m.flags)},
                       {"flags", m.flags},
                       {"start", m.start},
                       {"end", m.end},
                       {"cmdline", m.cmdline},
                       {"cmdline_cut", m.cmdline_cut},
                       {"md5", m.md5.empty() ? json(nullptr) : json(m.md5)}});
  j.update({{"count", b.count}, {"records", b.records}, {"modules", modules}, {"cut", b.cut}});
  return j;
}

json handover_json(Handover const &h)
{
  json nodes = json::array();
  for (Handover_node const &n : h.nodes)
    nodes.push_back({{"node", n.node},
                     {"info_page", n.info_page ? info_page(*n.info_page) : json(nullptr)},
                     {"options", n.options ? options(*n.options) : json(nullptr)}});
  json elf_modules = json::array();
  for (Handover_elf_module const &m : h.elf_modules)
    elf_modules.push_back({{"index", m.index},
                           {"kind", record_kind(m.kind)},
                           {"node", m.node},
                           {"entry", m.entry},
                           {"relocation_offset", m.relocation_offset}});
  return {{"entry", h.entry},
          {"relocation_offset", h.relocation_offset},
          {"elf_modules", elf_modules},
          {"nodes", nodes},
          {"module_block", h.module_block ? module_block(*h.module_block) : json(nullptr)}};
}

}

void print_json(std::FILE *out, Sim_board const &board, Board_model model, int exit_status,
                std::optional<Handover> const &handover)
{
  json ram = json::array();
  for (Ram_range const &r : board.firmware_ram())
    ram.push_back(range(r));
  json firmware = {
    {"name", firmware_name(board.firmware())}, {"ram", ram}, {"image", range(board.image_range())}};
  Ram_range tree = board.tree_range();
  // No tree shows as an empty range, the same test the memory picture uses.
  firmware["device_tree"] = tree.end > tree.start ? range(tree) : json(nullptr);

  json run = {{"format", 1},
              {"board", board_name(model)},
              {"end", end_name(exit_status)},
              {"exit_status", exit_status},
              {"serial", board.serial()},
              {"firmware", firmware},
              {"handover", handover ? handover_json(*handover) : json(nullptr)}};
  // Added for this one status, so in other runs the key is missing, not null.
  if (exit_status == 4)
    run["touched_address"] = board.touched_address();
  // The serial line may carry any byte: invalid UTF-8 shows as U+FFFD.
  std::string text = run.dump(2, ' ', false, json::error_handler_t::replace);
  // %s is enough even if the board sent a zero byte: dump() escapes control characters, so the
  // text holds none.
  std::fprintf(out, "%s\n", text.c_str());
}
