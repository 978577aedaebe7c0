// SD card images: the boot files are gathered into a staging directory,
// genimage lays the disk out, and the finished disk is read back.
#include "tools/host/sdcard.h"

#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include "tools/host/host_io.h"
#include "tools/host/image_reader.h"
#include "tools/host/run_program.h"

namespace fs = std::filesystem;

const char *const sd_card_boards[3] = {"rpi3", "rpi4", "rpi5"};

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr char image_on_card[] = "EFI/BOOT/BOOTAA64.EFI";

// What zqimage brings for a board. The Raspberry Pi 5 has no entry: Debian
// has no U-Boot or UEFI firmware for it.
struct Board_boot_files
{
  const char *board;
  const char *title;     // for config.txt's first line
  bool pi4_firmware;     // start4*.elf and fixup4*.dat, not bootcode.bin
  const char *u_boot;    // under DATA/u-boot/
  const char *soc_trees; // the family's trees under DATA/dtbs/: PREFIX*.dtb
};

const Board_boot_files own_boot_files[] = {
  {"rpi3", "Raspberry Pi 3", false, "rpi_3", "bcm2837-rpi-"},
  {"rpi4", "Raspberry Pi 4", true, "rpi_4", "bcm2711-rpi-"},
};

bool starts_with(std::string const &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

bool ends_with(std::string const &s, const char *suffix)
{
  std::size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The firmware files a board's boot ROM and start*.elf read. The Pi 4 keeps
// its first stage in an EEPROM and so needs no bootcode.bin.
bool firmware_for(std::string const &name, bool pi4)
{
  if (name == "bootcode.bin")
    return !pi4;
  bool start = starts_with(name, "start") && ends_with(name, ".elf");
  bool fixup = starts_with(name, "fixup") && ends_with(name, ".dat");
  if (!start && !fixup)
    return false;
  return (starts_with(name, "start4") || starts_with(name, "fixup4")) == pi4;
}

// 64-bit mode, the mini UART, U-Boot as the "kernel". Debian's own boot
// partitions use the same settings.
std::string config_txt(Board_boot_files const &b)
{
  return std::string("# ") + b.title
         + " boot configuration, written by zqimage sdcard.\n"
           "# The firmware starts U-Boot in 64-bit mode; U-Boot runs boot.scr, which\n"
           "# starts EFI/BOOT/BOOTAA64.EFI.\n"
           "arm_64bit=1\n"
           "# The mini UART on GPIO 14 (TXD) and 15 (RXD): the console of U-Boot and of\n"
           "# the bootstrapper. Enabling it also fixes the core clock its baud rate is\n"
           "# derived from (250 MHz on the Pi 3, 500 MHz on the Pi 4).\n"
           "enable_uart=1\n"
           "# The firmware picks its model's device tree by the tree's upstream\n"
           "# name ("
         + b.soc_trees
         + "*.dtb) and hands it to U-Boot.\n"
           "upstream_kernel=1\n"
           "kernel=u-boot.bin\n";
}

// U-Boot's standard boot runs /boot.scr from the partition it finds it on
// and names that partition in devtype, devnum and distro_bootpart. The image
// is loaded at 64 MiB: U-Boot's own tree lies just above its load address
// 0x80000 (kernel_addr_r), where a large file would overwrite it. bootefi
// hands the image the tree the firmware gave U-Boot (fdt_addr).
const char boot_cmd[]
  = "echo \"boot.scr: starting EFI/BOOT/BOOTAA64.EFI\"\n"
    "fatload ${devtype} ${devnum}:${distro_bootpart} 0x04000000 EFI/BOOT/BOOTAA64.EFI"
    " && bootefi 0x04000000 ${fdt_addr}\n";

[[noreturn]] void fail(std::string const &why) { throw Pack_error{why}; }

void write_text(fs::path const &path, std::string const &text)
{
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  if (!out)
    fail("cannot write '" + path.string() + "'");
}

void copy_boot_file(fs::path const &from, fs::path const &to)
{
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec)
    fail("cannot copy boot file '" + from.string() + "': " + ec.message());
}

// genimage builds shell commands from the paths below the work directory, in
// quotes: a path holding a quote, a backslash, "$" or "`" is refused rather
// than handed over.
void refuse_unquotable(fs::path const &dir)
{
  for (unsigned char c : dir.string())
    if (c < ' ' || std::strchr("\"'\\$`", c))
      fail("the temporary directory '" + dir.string()
           + "' holds a character genimage cannot quote; set TMPDIR to a plain directory");
}

std::string upper(std::string s)
{
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// The user's own boot files, as they are, subdirectories included. FAT
// ignores case, so a file that differs from the image's name only in case
// would take its place.
void stage_firmware_dir(fs::path const &dir, fs::path const &root)
{
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    fail("firmware directory '" + dir.string() + "' is no directory");
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (upper(fs::relative(it->path(), dir).generic_string()) == image_on_card)
      fail("firmware directory '" + dir.string() + "' holds " + image_on_card
           + ", where the packed image goes");
  if (!ec)
    fs::copy(dir, root, fs::copy_options::recursive, ec);
  if (ec)
    fail("cannot copy firmware directory '" + dir.string() + "': " + ec.message());
}

void stage_own_boot_files(Board_boot_files const &b, fs::path const &data, fs::path const &work,
                          fs::path const &root)
{
  auto need = [&](fs::path const &p) {
    std::error_code ec;
    if (!fs::exists(p, ec))
      fail("zqimage's boot files for " + std::string(b.board) + " are incomplete: no '" + p.string()
           + "' (give their directory with --data-dir, or boot files of your own"
             " with --firmware-dir)");
    return p;
  };

  // Every file of a directory whose name `wanted` takes goes onto the card.
  auto copy_chosen = [&](fs::path const &dir, auto wanted, const char *what) {
    unsigned copied = 0;
    std::error_code ec;
    for (auto const &entry : fs::directory_iterator(need(dir), ec))
      if (wanted(entry.path().filename().string()))
        {
          copy_boot_file(entry.path(), root / entry.path().filename());
          ++copied;
        }
    if (ec || !copied)
      fail(std::string("no ") + what + " for " + b.board + " in '" + dir.string() + "'");
  };
  copy_chosen(
    data / "raspi-firmware",
    [&](std::string const &name) { return firmware_for(name, b.pi4_firmware); },
    "Raspberry Pi firmware");
  copy_chosen(
    data / "dtbs",
    [&](std::string const &name) {
      return starts_with(name, b.soc_trees) && ends_with(name, ".dtb");
    },
    "device trees");
  copy_boot_file(need(data / "u-boot" / b.u_boot / "u-boot.bin"), root / "u-boot.bin");
  write_text(root / "config.txt", config_txt(b));

  write_text(work / "boot.cmd", boot_cmd);
  run_program({find_program("mkimage"), "-A", "arm64", "-O", "linux", "-T", "script", "-C", "none",
               "-n", "zq boot script", "-d", (work / "boot.cmd").string(),
               (root / "boot.scr").string()},
              (work / "tools.log").string());
}

std::uint64_t round_up(std::uint64_t v, std::uint64_t to) { return (v + to - 1) / to * to; }

// Disk size for the staged files: every file and directory rounded to a
// 4 KiB cluster (mkdosfs picks 512-byte clusters below 260 MiB, 4 KiB up to
// 8 GiB), two FATs of 4 bytes per 512-byte cluster (1/64 of the partition,
// 1/32 allowed), a MiB to spare; at least FAT32's minimum of 65525
// clusters, which 33 MiB of 512-byte clusters give. The partition starts at
// 1 MiB and fills the rest of the disk, whose size is rounded up to a power
// of two.
std::uint64_t disk_size_for(fs::path const &root)
{
  constexpr std::uint64_t mib = 1 << 20;
  std::uint64_t content = 0;
  for (auto const &entry : fs::recursive_directory_iterator(root))
    content += round_up(entry.is_regular_file() ? entry.file_size() : 0, 4096) + 4096;
  std::uint64_t partition = std::max(content + content / 32 + mib, 33 * mib);
  std::uint64_t disk = 1;
  while (disk < partition + mib)
    disk <<= 1;
  return disk;
}

std::string genimage_config(std::uint64_t disk)
{
  constexpr std::uint64_t mib = 1 << 20;
  return "image boot.vfat {\n"
         "  vfat { extraargs = \"-F 32 -n ZQBOOT\" }\n"
         "  size = "
         + std::to_string(disk - mib)
         + "\n"
           "}\n"
           "image sdcard.img {\n"
           "  hdimage { partition-table-type = \"mbr\" }\n"
           "  size = "
         + std::to_string(disk)
         + "\n"
           "  partition boot {\n"
           "    partition-type = 0x0c\n"
           "    bootable = true\n"
           "    offset = 1M\n"
           "    image = \"boot.vfat\"\n"
           "  }\n"
           "}\n";
}

Bytes lay_out_disk(fs::path const &work, fs::path const &root)
{
  fs::path config = work / "genimage.cfg";
  write_text(config, genimage_config(disk_size_for(root)));
  fs::create_directory(work / "input");
  run_program({find_program("genimage"), "--rootpath", root.string(), "--tmppath",
               (work / "tmp").string(), "--inputpath", (work / "input").string(), "--outputpath",
               (work / "out").string(), "--config", config.string(), "--loglevel",
               "0", // errors only: they end the error message
               "--mkdosfs", find_program("mkdosfs"), "--mcopy", find_program("mcopy"), "--mmd",
               find_program("mmd")},
              (work / "tools.log").string());
  return read_file((work / "out" / "sdcard.img").string(), "disk image");
}

}

std::string default_data_dir()
{
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    return "share/zqimage";
  return (self.parent_path().parent_path() / "share" / "zqimage").string();
}

Bytes make_sd_card(Sd_card_input const &input)
{
  Board_boot_files const *own = nullptr;
  bool known = false;
  for (const char *b : sd_card_boards)
    known = known || input.board == b;
  for (Board_boot_files const &b : own_boot_files)
    if (input.board == b.board)
      own = &b;
  if (!known)
    fail("unknown board '" + input.board + "' (rpi3, rpi4, rpi5)");
  if (!own && input.firmware_dir.empty())
    fail("zqimage brings no boot files for " + input.board
         + ": give a firmware of your own with --firmware-dir DIR");

  Bytes image = read_file(input.image_path, "packed image");
  try
    {
      read_packed_image(image);
    }
  catch (Pack_error const &e)
    {
      fail("'" + input.image_path + "' is no packed image: " + e.message);
    }

  Temp_dir work("zqimage-sdcard");
  refuse_unquotable(work.path());
  fs::path root = work.path() / "root";
  fs::create_directories(root / "EFI" / "BOOT");
  if (input.firmware_dir.empty())
    stage_own_boot_files(*own, input.data_dir, work.path(), root);
  else
    stage_firmware_dir(input.firmware_dir, root);
  write_temp_file(root / image_on_card, image);
  return lay_out_disk(work.path(), root);
}
