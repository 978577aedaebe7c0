// zqsim: boots a packed image on a simulated Raspberry Pi and shows what the
// board's serial line shows, then what the boot left for the kernel.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "handover.h"
#include "host_io.h"
#include "image_reader.h"
#include "packer.h"
#include "platform/platform.h"
#include "sim_board.h"

namespace {

const char usage[] =
  "usage: zqsim [OPTIONS] IMAGE\n"
  "\n"
  "Boots the packed bootstrapper image IMAGE (made by zqimage pack) on a simulated\n"
  "Raspberry Pi and prints exactly what the board's serial line shows (CR LF line\n"
  "ends kept). When the boot hands over to the kernel, the hand-over follows: the\n"
  "kernel info page of each node with its memory descriptors, the module\n"
  "information block's records and the kernel options record's fields.\n"
  "\n"
  "Options:\n"
  "  --board rpi3|rpi4|rpi5  the board (default rpi3)\n"
  "  --revision N            the board revision the firmware mailbox answers\n"
  "                          (Pi 3/4; default 0xa02082 on rpi3, 0xc03114 on rpi4)\n"
  "  --ram SIZE[@BASE]       the ARM memory the firmware mailbox answers (Pi 3/4);\n"
  "                          SIZE takes a K, M or G suffix (default 960M@0 on rpi3,\n"
  "                          948M@0 on rpi4); both must fit in 32 bits\n"
  "  --dtb FILE              the device tree the firmware hands over (Pi 5 only;\n"
  "                          without one the Pi 5 boot stops for want of a tree\n"
  "                          unless the image's command line gives the RAM)\n"
  "  --key K                 a key typed on the serial line, in order; repeatable.\n"
  "                          K is one character, or a character code in C notation\n"
  "                          (13 or 0xd for Enter). Once the keys run out the line\n"
  "                          answers Enter, so a prompt never hangs the run.\n"
  "  --load-address ADDR     where the firmware loads the image (a multiple of 4096\n"
  "                          in the RAM the firmware knows); default: where U-Boot\n"
  "                          puts it, the image's pages right below its own area\n"
  "  --help                  this text\n"
  "\n"
  "Numbers are in C notation (decimal, 0x hexadecimal, 0 octal).\n"
  "\n"
  "Exit status:\n"
  "  0  the boot handed over to the kernel\n"
  "  1  bad command line or input file\n"
  "  2  the board reset (a failed boot ends so)\n"
  "  3  the processor halted\n"
  "  4  the boot touched an address where the simulated board has no device\n";

struct Bad_input
{
  std::string message;
};

bool parse_number(const char *text, unsigned long long *value, const char **end)
{
  errno = 0;
  char *e;
  *value = std::strtoull(text, &e, 0);
  *end = e;
  return e != text && errno == 0 && *text != '-';
}

unsigned long long number(std::string const &option, const char *text)
{
  unsigned long long v;
  const char *end;
  if (!parse_number(text, &v, &end) || *end)
    throw Bad_input{option + ": not a number: '" + text + "'"};
  return v;
}

std::uint32_t word(std::string const &option, const char *text)
{
  unsigned long long v = number(option, text);
  if (v > 0xffffffffull)
    throw Bad_input{option + ": larger than 32 bits: '" + text + "'"};
  return static_cast<std::uint32_t>(v);
}

// SIZE[K|M|G][@BASE], as the mailbox answers it: two 32-bit words.
void ram_answer(const char *text, Sim_board_config &config)
{
  unsigned long long size;
  const char *end;
  if (!parse_number(text, &size, &end))
    throw Bad_input{std::string("--ram: not a size: '") + text + "'"};
  unsigned shift = 0;
  switch (*end)
  {
  case 'K': case 'k': shift = 10; ++end; break;
  case 'M': case 'm': shift = 20; ++end; break;
  case 'G': case 'g': shift = 30; ++end; break;
  default: break;
  }
  if (*end && *end != '@')
    throw Bad_input{std::string("--ram: not SIZE[@BASE]: '") + text + "'"};
  if (size > (0xffffffffull >> shift))
    throw Bad_input{std::string("--ram: size larger than 32 bits: '") + text + "'"};
  config.vc_ram_size = static_cast<std::uint32_t>(size << shift);
  config.vc_ram_base = *end == '@' ? word("--ram", end + 1) : 0;
}

int key_code(const char *text)
{
  if (text[0] && !text[1])
    return static_cast<unsigned char>(text[0]);
  unsigned long long v;
  const char *end;
  if (!parse_number(text, &v, &end) || *end || v > 0xff)
    throw Bad_input{std::string("--key: not a character code: '") + text
                    + "' (one character, or a code from 0 to 255 such as 13 for Enter)"};
  return static_cast<int>(v);
}

std::uint32_t be32(std::vector<std::uint8_t> const &b, std::size_t at)
{
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 |
         std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// A firmware hands over a whole tree. A file that begins like a tree must
// hold all of it; anything else goes to the board as it is, so the boot's own
// header check can be watched.
void check_tree(std::string const &path, std::vector<std::uint8_t> const &tree)
{
  constexpr std::uint32_t fdt_magic = 0xd00dfeed;
  if (tree.size() < 4 || be32(tree, 0) != fdt_magic)
    return;
  if (tree.size() < 8)
    throw Bad_input{"--dtb: '" + path + "' is truncated: it ends inside the header"};
  std::uint32_t total = be32(tree, 4);
  if (total > tree.size())
    throw Bad_input{"--dtb: '" + path + "' is truncated: its header gives " +
                      std::to_string(total) + " bytes, the file holds " +
                      std::to_string(tree.size())};
}

struct Run
{
  Sim_board_config config;
  std::string image_path;
  std::string dtb_path;
  bool revision_given = false, ram_given = false;
};

Run parse(int argc, char **argv)
{
  Run run;
  auto value = [&](int &i) -> const char * {
    if (i + 1 >= argc)
      throw Bad_input{std::string(argv[i]) + ": needs a value"};
    return argv[++i];
  };

  for (int i = 1; i < argc; ++i)
  {
    std::string arg = argv[i];
    if (arg == "--board")
    {
      std::string b = value(i);
      if (b == "rpi3")
        run.config.model = Board_model::Rpi3;
      else if (b == "rpi4")
        run.config.model = Board_model::Rpi4;
      else if (b == "rpi5")
        run.config.model = Board_model::Rpi5;
      else
        throw Bad_input{"--board: unknown board '" + b + "' (rpi3, rpi4 or rpi5)"};
    }
    else if (arg == "--revision")
    {
      run.config.revision = word(arg, value(i));
      run.revision_given = true;
    }
    else if (arg == "--ram")
    {
      ram_answer(value(i), run.config);
      run.ram_given = true;
    }
    else if (arg == "--dtb")
      run.dtb_path = value(i);
    else if (arg == "--key")
      run.config.keys.push_back(key_code(value(i)));
    else if (arg == "--load-address")
    {
      run.config.image_address = number(arg, value(i));
      if (run.config.image_address % 4096)
        throw Bad_input{"--load-address: not a multiple of 4096 (UEFI loads images on page "
                          "boundaries)"};
    }
    else if (arg.size() > 1 && arg[0] == '-')
      throw Bad_input{"unknown option '" + arg + "'"};
    else if (run.image_path.empty())
      run.image_path = arg;
    else
      throw Bad_input{"more than one image: '" + run.image_path + "' and '" + arg + "'"};
  }

  if (run.image_path.empty())
    throw Bad_input{"no image given"};
  bool pi5 = run.config.model == Board_model::Rpi5;
  if (!run.dtb_path.empty() && !pi5)
    throw Bad_input{"--dtb: only the Raspberry Pi 5 board takes a device tree"};
  if (pi5 && (run.revision_given || run.ram_given))
    throw Bad_input{"--revision and --ram: the Raspberry Pi 5 board has no mailbox; its RAM "
                      "comes from the device tree"};
  if (run.config.model == Board_model::Rpi4)
  {
    if (!run.revision_given)
      run.config.revision = 0xc03114;
    if (!run.ram_given)
      run.config.vc_ram_size = 0x3b400000;
  }
  return run;
}

int simulate(Run run)
{
  std::vector<std::uint8_t> image = read_file(run.image_path, "image");
  Packed_image packed;
  try
  {
    // The boot trusts the image it is part of; the simulator does not.
    packed = read_packed_image(image);
  }
  catch (Pack_error const &e)
  {
    throw Bad_input{"image '" + run.image_path + "': " + e.message};
  }
  if (!run.dtb_path.empty())
  {
    run.config.dtb = read_file(run.dtb_path, "device tree");
    check_tree(run.dtb_path, run.config.dtb);
  }

  Sim_board board(run.config);
  try
  {
    board.load_image(image);
  }
  catch (Pack_error const &e)
  {
    throw Bad_input{"image '" + run.image_path + "': " + e.message};
  }
  Sim_board::Outcome outcome = board.boot();
  std::fwrite(board.serial().data(), 1, board.serial().size(), stdout);
  if (outcome == Sim_board::Outcome::No_device)
  {
    std::fflush(stdout);
    std::fprintf(stderr, "zqsim: the boot touched %#llx, where the simulated board has neither "
                         "RAM nor a device\n",
                 static_cast<unsigned long long>(board.touched_address()));
    return 4;
  }

  if (outcome == Sim_board::Outcome::Kernel_entered)
  {
    short kernel = plat->modules().find_module_for_node(1, 0);
    std::printf("\n== hand-over ==\n");
    print_handover(stdout, board.memory(), packed.modules.at(kernel).contents.copy(),
                   board.kernel_entry(), plat->first_node(), plat->num_nodes());
    return 0;
  }
  std::fflush(stdout);
  bool reset = outcome == Sim_board::Outcome::Reset;   // else the processor halted
  std::fprintf(stderr, reset ? "zqsim: the board reset" : "zqsim: the processor halted");
  if (run.config.model == Board_model::Rpi5 && run.dtb_path.empty())
    std::fprintf(stderr, "; the Raspberry Pi 5 board had no device tree (--dtb FILE)");
  std::fputc('\n', stderr);
  return reset ? 2 : 3;
}

}

int main(int argc, char **argv)
{
  for (int i = 1; i < argc; ++i)
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h"))
    {
      std::fputs(usage, stdout);
      return 0;
    }

  try
  {
    return simulate(parse(argc, argv));
  }
  catch (Bad_input const &e)
  {
    std::fprintf(stderr, "zqsim: %s\n", e.message.c_str());
  }
  catch (Pack_error const &e)
  {
    std::fprintf(stderr, "zqsim: %s\n", e.message.c_str());
  }
  catch (Handover_error const &e)
  {
    std::fprintf(stderr, "zqsim: reading the hand-over: %s\n", e.message.c_str());
  }
  catch (std::exception const &e)   // out of memory, above all
  {
    std::fprintf(stderr, "zqsim: %s\n", e.what());
  }
  return 1;
}
