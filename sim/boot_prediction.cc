// A boot in the simulator, read as a prediction.
#include "sim/boot_prediction.h"

#include <cstdio>
#include <cstring>
#include "console/panic.h"
#include "memory/region.h"
#include "hostlib/host_io.h"
#include "hostlib/image_reader.h"
#include "hostlib/packer.h"
#include "hostlib/hex.h"

extern "C" {
#include <efi.h>
}

namespace {

using Findings = std::vector<std::string>;

// A newline at the end of the text starts no further line: "a\n\nb\n" gives "a", an empty line and
// "b".
std::vector<std::string> lines_of(std::string const &text)
{
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size())
    {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos)
        end = text.size();
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
  return lines;
}

// Only leading blanks and tabs go. A line made of nothing else becomes empty, which is how
// add_stop_text recognises the lines to skip.
std::string trimmed(std::string s)
{
  std::size_t const first = s.find_first_not_of(" \t");
  return first == std::string::npos ? "" : s.substr(first);
}

// What a stop of the boot means, where its words are the code's and not
// the user's: an assertion's expression, a message whose cause the lines
// before it give.
struct Stop_meaning
{
  Boot_status::Code stop; // its words are a part of the boot's text
  const char *plain;
};
Stop_meaning const stop_meanings[] = {
  {Boot_status::Kip_descriptors_in_fixed_part,
   "the kernel info page's descriptor offset (at 0xAC) lies below 0x2F8, inside the page's "
   "fixed part: set it to 0x2F8 (760) or more"},
  {Boot_status::Module_list_full,
   "the module list holds 128 records, and this boot makes more (the image's modules and the "
   "board's own, such as the Raspberry Pi 5's device tree): pack fewer modules"},
  {Boot_status::Segment_outside_ram,
   "an ELF segment is linked outside the board's RAM: link it inside the RAM"},
};

// The console's lines that explain "Binary outside memory": the segment's
// place and the RAM, as one clause.
std::string binary_region_lines(std::vector<std::string> const &lines, std::size_t message)
{
  std::string said;
  for (std::size_t i = 0; i < message; ++i)
    {
      std::string const line = trimmed(lines[i]);
      if (line.rfind("To be loaded binary region", 0) == 0)
        said.clear();
      else if (line.rfind("Binary region:", 0) == 0 || line.rfind("RAM:", 0) == 0)
        said += (said.empty() ? "" : "; ") + line;
    }
  return said.empty() ? "" : " (" + console_text(said) + ")";
}

// The last line before the reset prompt is the panic's message; an
// assertion's report stands on the line before ("Assertion" follows it), a
// region overlap names both regions first. A text in the code's words comes
// with what it means.
void add_stop_text(std::string const &serial, Findings *findings)
{
  std::vector<std::string> lines = lines_of(serial);
  std::size_t prompt = lines.size();
  for (std::size_t i = lines.size(); i-- > 0;)
    if (lines[i].find(reboot_prompt) != std::string::npos)
      {
        prompt = i;
        break;
      }
  std::size_t message = prompt;
  while (message > 0 && trimmed(lines[message - 1]).empty())
    --message;
  if (message == 0)
    {
      findings->push_back("the boot stops without a message (see zqsim)");
      return;
    }
  std::string text = trimmed(lines[message - 1]);
  if (text == assertion_message && message >= 2)
    text = trimmed(lines[message - 2]);
  if (text == describe(Boot_status::Region_overlap))
    for (std::size_t i = message; i-- > 0;)
      if (lines[i].rfind("  New region for list", 0) == 0 && i + 1 < lines.size())
        {
          text += ": " + trimmed(lines[i]) + " " + trimmed(lines[i + 1]);
          break;
        }
  std::string finding = "the boot stops with \"" + console_text(text) + "\"";
  if (text == describe(Boot_status::Segment_outside_ram))
    finding += binary_region_lines(lines, message);
  for (Stop_meaning const &m : stop_meanings)
    if (text.find(describe(m.stop)) != std::string::npos)
      finding = std::string(m.plain) + "; " + finding;
  findings->push_back(finding);
}

// What the boot left for the kernel: where it loaded the ELF images, put
// the modules and built the module list.
bool left_for_kernel(Region const &r)
{
  return r.type() == Region::Kern || r.type() == Region::Anchor || r.type() == Region::Root
         || r.type() == Region::Info;
}

// The caller lets only four types through, so the default stands for Root and Info.
const char *whose(Region const &r)
{
  switch (r.type())
    {
    case Region::Kern: return "the kernel's segment";
    case Region::Anchor: return "the root pager's segment";
    default: return "the region";
    }
}

std::string region_text(Region const &r)
{
  const char *name = r.name() ? r.name() : "";
  return std::string(whose(r)) + " '" + printable(name[0] == '.' ? name + 1 : name) + "' ["
         + hex(r.begin()) + ", " + hex(r.end()) + "]";
}

// What the boot left for the kernel, against what the firmware still uses
// (its map's entries but conventional memory and the image itself). The
// tree the firmware handed over is the firmware's to begin with.
void add_firmware_overlaps(Sim_board const &board, Findings *findings)
{
  Ram_range const tree = board.tree_range();
  for (Region const &r : regions)
    {
      if (!left_for_kernel(r))
        continue;
      if (r.begin() >= tree.start && r.end() < tree.end)
        continue;
      for (Firmware_map_entry const &e : board.firmware_map())
        if (e.type != EfiConventionalMemory && e.type != EfiLoaderCode && r.begin() < e.range.end
            && r.end() >= e.range.start)
          {
            findings->push_back(
              region_text(r) + " lies in memory the firmware still uses ["
              + hex(e.range.start) + ", " + hex(e.range.end)
              + "): the kernel starts over the firmware's code, stack and page "
                "tables (-reservefw makes the boot refuse it)");
            break;
          }
    }
}

}

Findings mapped_top_findings(std::uint64_t mapped_top)
{
  Findings findings;
  if (!mapped_top)
    return findings;
  for (Region const &r : regions)
    if (left_for_kernel(r) && r.end() >= mapped_top)
      findings.push_back(region_text(r) + " lies above " + hex(mapped_top)
                         + ", where U-Boot's page tables map no memory: on the board the boot's "
                           "write there faults while they are live (place it, or -modaddr, "
                           "below)");
  return findings;
}

Findings predict_boot(Byte_source const &image, Sim_board_config config, std::uint64_t mapped_top)
{
  Findings findings;
  Sim_board board(std::move(config));
  try
    {
      board.load_image(image);
    }
  catch (Host_error const &e)
    {
      findings.push_back(e.message);
      return findings;
    }
  switch (board.boot())
    {
    case Sim_board::Outcome::Kernel_entered:
      add_firmware_overlaps(board, &findings);
      for (std::string &f : mapped_top_findings(mapped_top))
        findings.push_back(std::move(f));
      break;
    case Sim_board::Outcome::No_device:
      findings.push_back("the boot touches " + hex(board.touched_address())
                         + ", where the board has neither RAM nor a device");
      break;
    case Sim_board::Outcome::Halted:
      findings.push_back("the processor halts before the kernel (see zqsim)");
      break;
    default: add_stop_text(board.serial_lines(), &findings);
    }
  return findings;
}
