// SD card images: the boot files are gathered into a staging directory (as
// links to where they lie, but for the few written for the card), and the
// disk is built straight into the output: the partition table, mkfs.vfat's
// file system at the partition's offset, the files copied in by mcopy.
#include "hostlib/sdcard.h"

#include <libfdt.h>
#include <arpa/inet.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include "hostlib/board_catalogue.h"
#include "hostlib/host_io.h"
#include "hostlib/image_reader.h"
#include "hostlib/mbr.h"
#include "hostlib/run_program.h"
#include "hostlib/authenticode.h"
#include "hostlib/secure_boot.h"
#include "hostlib/signature_checks.h"
#include "hostlib/signing.h"

namespace fs = std::filesystem;

const char *const sd_card_boards[4] = {"rpi3", "rpi4", "rpi5", "any"};
const char image_on_card[] = "EFI/BOOT/BOOTAA64.EFI";

namespace {

using Bytes = std::vector<std::uint8_t>;

// The board families a card can serve, each with what only it reads.
enum Family
{
  pi3,
  pi4,
  pi5,
  family_count
};

// What a card holds for a family beyond the board catalogue's facts (its
// title, the files its boot ROM reads, its config.txt settings, its U-Boot
// builds, its models' trees and filters).
struct Family_files
{
  const char *name; // the board catalogue's
  const char *trees; // the family's trees: PREFIX*.dtb
};

const Family_files families[family_count] = {
  {"rpi3", "bcm2837-rpi-"},
  {"rpi4", "bcm2711-rpi-"},
  {"rpi5", "bcm2712-rpi-"},
};

Board_family const &catalogue_family(Family family)
{
  return Board_catalogue::installed().family(families[family].name);
}

// The tree of the family's first model, which a card must hold.
std::string const &first_model_tree(Family family)
{
  return Board_catalogue::installed().first_of(families[family].name).tree;
}

// config.txt's filters that select the family's models, for the card of any
// board: the first of each served model's.
std::vector<std::string> family_filters(Family family)
{
  std::vector<std::string> filters;
  for (Board_model_entry const &m : Board_catalogue::installed().models())
    if (m.family->name == families[family].name && m.served && !m.emulated
        && std::find(filters.begin(), filters.end(), m.config_filters.front()) == filters.end())
      filters.push_back(m.config_filters.front());
  return filters;
}

struct Card_board
{
  const char *board;
  const char *title; // for config.txt's first line
  std::vector<Family> families;
};

const Card_board card_boards[] = {
  {"rpi3", "Raspberry Pi 3", {pi3}},
  {"rpi4", "Raspberry Pi 4", {pi4}},
  {"rpi5", "Raspberry Pi 5", {pi5}},
  {"any", "Raspberry Pi 3, 4 and 5", {pi3, pi4, pi5}},
};

// The firmwares a card can carry are the board catalogue's card_firmwares.
// A card holds one u-boot.bin, so it takes a firmware whose one build runs
// on every family of the card. Each family's build is the board
// catalogue's, in the folder of the firmware's builds.
template <typename Entry, std::size_t n>
Entry const &by_name(Entry const (&table)[n], const char *Entry::*name, std::string const &wanted,
                     const char *what)
{
  std::string known;
  for (Entry const &e : table)
    {
      if (wanted == e.*name)
        return e;
      known += std::string(known.empty() ? "" : ", ") + e.*name;
    }
  fail("unknown " + std::string(what) + " '" + wanted + "' (" + known + ")");
}

// The firmware's U-Boot build for the family under DATA (Debian's own, or
// for Secure Boot the one built with it), as the board catalogue names it;
// empty: the firmware has none for the family.
std::string u_boot_path(Card_firmware const &f, Family family, bool secure)
{
  auto const &builds = catalogue_family(family).u_boot;
  auto build = builds.find(f.name);
  if (build == builds.end())
    return "";
  return std::string(secure ? f.secure_builds : f.builds) + "/" + build->second.build
         + "/u-boot.bin";
}

// Whether the firmware has one build for every family of the card.
bool one_build_for(Card_board const &b, Card_firmware const &f, bool secure)
{
  std::string const build = u_boot_path(f, b.families.front(), secure);
  for (Family family : b.families)
    if (build.empty() || u_boot_path(f, family, secure) != build)
      return false;
  return true;
}

// The firmware zqimage puts on the board's card: the family's of the board
// catalogue, or for a card of several families the first with one build
// for all of them.
std::string board_default_firmware(Card_board const &b)
{
  if (b.families.size() == 1)
    return catalogue_family(b.families.front()).default_firmware;
  for (Card_firmware const &f : Board_catalogue::installed().card_firmwares())
    if (one_build_for(b, f, false))
      return f.name;
  fail(std::string("no firmware has one U-Boot build for the ") + b.title);
}

// The one U-Boot build of the firmware that runs on every family of the
// card.
std::string u_boot_for(Card_board const &b, Card_firmware const &f, bool secure)
{
  if (!one_build_for(b, f, secure))
    {
      std::string boards
        = std::string("the ") + b.title + (b.families.size() > 1 ? " at once" : "");
      fail(f.name + " has no build for " + boards + " (" + b.board + " takes "
           + board_default_firmware(b) + ")");
    }
  return u_boot_path(f, b.families.front(), secure);
}

bool starts_with(std::string const &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

bool ends_with(std::string const &s, const char *suffix)
{
  std::size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The names the firmware of the family's models loads a stepping's tree by,
// where that is not the model's own tree: Debian's tree of that stepping
// (the family's debian_trees) goes onto the card under each.
std::set<std::string> stepping_tree_names(Family family, std::string const &stepping)
{
  std::set<std::string> names;
  for (Board_model_entry const &m : Board_catalogue::installed().models())
    if (m.family->name == families[family].name && m.tree_for(stepping) != m.tree)
      names.insert(m.tree_for(stepping));
  return names;
}

// The VideoCore firmware files a family's boot ROM and start*.elf read. The
// Pi 4 keeps its first stage in an EEPROM and so needs no bootcode.bin; the
// Pi 5 keeps all of it there.
bool videocore_file_for(std::string const &name, Family family)
{
  if (family == pi5)
    return false;
  if (name == "bootcode.bin")
    return family == pi3;
  bool start = starts_with(name, "start") && ends_with(name, ".elf");
  bool fixup = starts_with(name, "fixup") && ends_with(name, ".dat");
  if (!start && !fixup)
    return false;
  return (starts_with(name, "start4") || starts_with(name, "fixup4")) == (family == pi4);
}

// 64-bit mode, the board's serial line, U-Boot as the "kernel". Debian's own
// boot partitions use the same settings. A card for several families gives
// each its lines under the filters of its models.
std::string config_txt(Card_board const &b, Card_firmware const &f, bool secure, bool netboot)
{
  std::string trees;
  for (Family family : b.families)
    trees += std::string(trees.empty() ? "" : ", ") + families[family].trees + "*.dtb";
  std::string text = std::string("# ") + b.title
                     + " boot configuration, written by zqimage sdcard.\n"
                       "# The firmware starts U-Boot in 64-bit mode; "
                     + (secure                   ? "U-Boot, locked for Secure Boot,\n# starts"
                        : netboot || f.boot_script ? "U-Boot runs boot.scr, which\n# starts"
                                                   : "U-Boot's standard boot\n# finds and starts")
                     + " EFI/BOOT/BOOTAA64.EFI.\n"
                       "arm_64bit=1\n";
  bool sections = b.families.size() > 1;
  for (Family family : b.families)
    {
      Board_family const &f = catalogue_family(family);
      for (std::string const &line : f.config_why)
        text += "# " + line + "\n";
      std::string settings;
      for (std::string const &setting : f.config_settings)
        settings += setting + "\n";
      if (!sections)
        text += settings;
      else
        for (std::string const &filter : family_filters(family))
          text += "[" + filter + "]\n" + settings;
    }
  if (sections)
    text += "[all]\n";
  return text
         + "# The firmware picks its model's device tree by the tree's upstream name\n"
           "# and hands it to U-Boot: "
         + trees
         + ".\n"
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

void write_text(fs::path const &path, std::string const &text)
{
  write_temp_file(path,
                  Bytes_view(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
}

// The U-Boot script image boot.scr, of the commands in `text`.
void write_boot_script(std::string const &text, fs::path const &work, fs::path const &root)
{
  write_text(work / "boot.cmd", text);
  run_program({find_program("mkimage"), "-A", "arm64", "-O", "linux", "-T", "script", "-C", "none",
               "-n", "zq boot script", "-d", (work / "boot.cmd").string(),
               (root / "boot.scr").string()},
              (work / "tools.log").string());
}

// ---- The network boot (--netboot) -------------------------------------------
//
// At every boot the card's U-Boot takes an address by DHCP and fetches the
// image by TFTP, then starts it through UEFI as it came: nothing checks it,
// so whoever answers on the boards' network chooses what they boot, and the
// console says so each time. Without an image from the network it starts
// the card's own, and says that.

// Whether the card's U-Boot drives the family's Ethernet, as the board
// catalogue says: the Pi 3 B's and 3 B+'s USB chips (LAN9514, LAN7800) and
// the Pi 4's GENET, not the Pi 5's (behind its RP1 chip). The 3 A+ and the
// Zero 2 W have none, which the script finds at run time.
bool u_boot_drives_ethernet(Family family, Card_firmware const &f)
{
  auto const &builds = catalogue_family(family).u_boot;
  auto build = builds.find(f.name);
  return build != builds.end() && build->second.ethernet;
}

// The TFTP server's address as the script names it: an IPv4 address, since
// U-Boot resolves no host names, and one a server on the boards' network
// can have.
std::string netboot_server_address(std::string const &text)
{
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1)
    fail("--netboot '" + text
         + "' is no IPv4 address (such as 192.168.1.10): U-Boot resolves no host names");
  std::uint32_t first = ntohl(address.s_addr) >> 24;
  if (first == 0 || first == 127 || first >= 224)
    fail("--netboot '" + text
         + "' cannot be a TFTP server's address on the boards' network"
           " (0.x.x.x, 127.x.x.x, multicast and broadcast addresses are none)");
  char canonical[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &address, canonical, sizeof canonical);
  return canonical;
}

// The card's way to the network boot, checked before anything is staged:
// the server's address ("" for the DHCP answer's). `f` is the card's
// firmware, null only for a firmware of the user's own, which is refused
// first.
std::string checked_netboot(Card_board const &b, Card_firmware const *f,
                            Sd_card_input const &input)
{
  if (!input.secure_boot_keys.empty())
    fail("--netboot starts an image from the network unverified, which a card with Secure Boot"
         " refuses: the two do not combine");
  if (!input.firmware_dir.empty())
    fail("--netboot puts zqimage's boot script on the card, which a firmware of your own"
         " (--firmware-dir) replaces");
  if (std::none_of(b.families.begin(), b.families.end(),
                   [&](Family family) { return u_boot_drives_ethernet(family, *f); }))
    fail(std::string("--netboot: U-Boot drives no Ethernet of the ") + b.title
         + " yet (rpi3, rpi4 and any can boot over the network; the Pi 5 of the card for any"
           " board boots the card's image)");
  return input.netboot_server.empty() ? "" : netboot_server_address(input.netboot_server);
}

// boot.scr of a card that boots over the network; the same script boots
// the emulated virt board of `make run NET=1`.
//
// The image's name tells the boards apart: zq-SERIAL.efi with the serial
// number U-Boot reads from the firmware (serial#, 16 hex digits), or where
// there is none zq-MAC.efi with the MAC address in dashes; then zq.efi,
// which every board shares. The server is `server`, or the one the DHCP
// answer names (its next-server), whose boot file name is not used: a PXE
// setup for other machines would hand the boards its own loader. Giving up
// stays short: 6 s without a DHCP answer (U-Boot's own limit is 28 s), TFTP
// packets resent after 2 s, twice (5 s, ten times); a server address that
// does not answer still costs U-Boot's ARP limit of 25 s a name. U-Boot
// resets serverip with each DHCP answer, hence it is set afterwards.
//
// USB is started for the Pi 3's Ethernet, which hangs off its USB hub. The
// image is loaded 64 MiB above kernel_addr_r, which keeps it clear of the
// tree the Pi's U-Boot keeps just above that address and of the script at
// scriptaddr, and inside the RAM of virt, whose RAM starts at 1 GiB. It is
// handed the tree the firmware gave U-Boot (fdt_addr). U-Boot's shell takes
// an apostrophe for a quote even between double quotes: the texts hold none.
std::string netboot_script(std::string const &server)
{
  return std::string(
           "echo \"netboot: asking the network for the image of this board (DHCP, then TFTP)\"\n"
           "setenv autoload no\n"
           "setenv bootpretryperiod 6000\n"
           "setenv tftptimeout 2000\n"
           "setenv tftptimeoutcountmax 2\n"
           "setexpr zq_load ${kernel_addr_r} + 0x4000000\n"
           "setenv zq_name\n"
           "usb start\n"
           "if dhcp; then\n")
         + (server.empty() ? "" : "  setenv serverip " + server + "\n")
         + "  if test -n \"${serial#}\"; then setenv zq_board zq-${serial#}.efi;"
           " else setexpr zq_board gsub : - zq-${ethaddr}.efi; fi\n"
           "  if tftpboot ${zq_load} ${zq_board}; then setenv zq_name ${zq_board};"
           " elif tftpboot ${zq_load} zq.efi; then setenv zq_name zq.efi; fi\n"
           "fi\n"
           "if test -n \"${zq_name}\"; then\n"
           "  echo \"netboot: starting ${zq_name} from ${serverip}:"
           " from the network, unverified\"\n"
           "  bootefi ${zq_load} ${fdt_addr}\n"
           "fi\n"
           "echo \"netboot: no image from the network;"
           " starting EFI/BOOT/BOOTAA64.EFI from the card\"\n"
           "fatload ${devtype} ${devnum}:${distro_bootpart} ${zq_load} EFI/BOOT/BOOTAA64.EFI"
           " && bootefi ${zq_load} ${fdt_addr}\n";
}

// U-Boot 2025.01's standard boot starts the card's image through the UEFI
// boot manager before it looks for a script, so its card also carries a
// saved environment (uboot.env on the first partition of mmc 0, where
// U-Boot looks for it) whose boot command runs boot.scr first. It replaces
// the whole default environment: what of the default the boot needs comes
// along (the countdown, PCI and USB started, the console on the serial line
// and the screen, the addresses the script uses, the partition it lies on),
// and the standard boot remains should the script not run. A Pi 5 whose
// card is not mmc 0 never reads it and boots the card's image as it would.
const char netboot_environment[] = "bootdelay=2\n"
                                   "preboot=pci enum; usb start;\n"
                                   "stdin=serial,usbkbd\n"
                                   "stdout=serial,vidconsole\n"
                                   "stderr=serial,vidconsole\n"
                                   "kernel_addr_r=0x00080000\n"
                                   "scriptaddr=0x02400000\n"
                                   "devtype=mmc\n"
                                   "devnum=0\n"
                                   "distro_bootpart=1\n"
                                   "bootcmd=fatload mmc 0:1 ${scriptaddr} boot.scr"
                                   " && source ${scriptaddr}; bootflow scan\n";

// U-Boot's saved environment holds 16 KiB on the Raspberry Pis
// (CONFIG_ENV_SIZE), without a redundant copy.
void stage_netboot(Card_firmware const &f, std::string const &server, fs::path const &work,
                   fs::path const &root)
{
  write_boot_script(netboot_script(server), work, root);
  if (f.boot_script)
    return;
  write_text(work / "uboot.env.txt", netboot_environment);
  run_program({find_program("mkenvimage"), "-p", "0", "-s", "0x4000", "-o",
               (root / "uboot.env").string(), (work / "uboot.env.txt").string()},
              (work / "tools.log").string());
}

// ---- end of the network boot -------------------------------------------------

// A file that goes onto the card as it is: staged as a link to it, which
// mcopy follows, so that its bytes are read once, where they lie, and
// written once, onto the card.
void stage_boot_file(fs::path const &from, fs::path const &to)
{
  std::error_code ec;
  fs::path target = fs::absolute(from, ec);
  if (!ec)
    {
      fs::remove(to, ec);
      fs::create_symlink(target, to, ec);
    }
  if (ec)
    fail("cannot stage boot file '" + from.string() + "': " + ec.message());
}

// The files config.txt names for the firmware to load (kernel=, armstub=,
// device_tree=) where every model reads them: before the first section that
// applies to some models only, or in an [all] section.
std::vector<std::string> files_named_by(fs::path const &config)
{
  std::vector<std::string> files;
  std::ifstream in(config);
  bool for_all = true;
  for (std::string line; std::getline(in, line);)
    {
      line.erase(0, line.find_first_not_of(" \t"));
      line.erase(line.find_last_not_of(" \t\r") + 1);
      if (starts_with(line, "["))
        for_all = line == "[all]";
      else if (for_all)
        for (const char *key : {"kernel=", "armstub=", "device_tree="})
          if (starts_with(line, key) && line.size() > std::strlen(key))
            files.push_back(line.substr(std::strlen(key)));
    }
  return files;
}

// Every file the board's boot ROM reads, and every file config.txt names for
// it, must be among the user's own: a card without one would not boot.
void check_firmware_dir(Card_board const &b, fs::path const &dir)
{
  std::error_code ec;
  auto need = [&](std::string const &file, std::string const &why) {
    if (!fs::is_regular_file(dir / file, ec))
      fail("firmware directory '" + dir.string() + "' has no " + file + ", " + why);
  };
  for (Family family : b.families)
    for (std::string const &file : catalogue_family(family).boot_files)
      need(file, "which the " + catalogue_family(family).title + " needs to boot");
  if (fs::is_regular_file(dir / "config.txt", ec))
    for (std::string const &file : files_named_by(dir / "config.txt"))
      need(file, "which its config.txt names");
}

// The user's own boot files, as they are, subdirectories included. FAT
// ignores case, so a file that differs from the image's name only in case
// would take its place.
void stage_firmware_dir(Card_board const &b, fs::path const &dir, fs::path const &root)
{
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    fail("firmware directory '" + dir.string() + "' is no directory");
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (fat_name(it->path().lexically_relative(dir).generic_string()) == image_on_card)
      fail("firmware directory '" + dir.string() + "' holds " + image_on_card
           + ", where the packed image goes");
  check_firmware_dir(b, dir);
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec))
    {
      fs::path on_card = root / it->path().lexically_relative(dir);
      if (it->is_directory(ec))
        fs::create_directories(on_card, ec);
      else if (!ec)
        stage_boot_file(it->path(), on_card);
    }
  if (ec)
    fail("cannot read firmware directory '" + dir.string() + "': " + ec.message());
}

// A card with Secure Boot (keys given) gets U-Boot with the keys built in;
// a card that boots over the network (netboot: the server's address, or
// empty for the DHCP answer's) gets the network boot's script.
void stage_own_boot_files(Card_board const &b, Card_firmware const &f, fs::path const &data,
                          Secure_boot_keys const *keys, std::string const *netboot,
                          fs::path const &work, fs::path const &root)
{
  std::string const u_boot = u_boot_for(b, f, keys);
  auto need = [&](fs::path const &p) {
    std::error_code ec;
    if (!fs::exists(p, ec))
      fail("zqimage's boot files for " + std::string(b.board) + " are incomplete: no '" + p.string()
           + "' (give their directory with --data-dir, or boot files of your own"
             " with --firmware-dir)");
    return p;
  };

  // Every file the board cannot boot without, before anything is copied.
  for (Family family : b.families)
    {
      for (std::string const &file : catalogue_family(family).boot_files)
        if (file != "config.txt") // written below
          need(data / "raspi-firmware" / file);
      need(data / f.trees / first_model_tree(family));
      for (auto const &[stepping, tree] : catalogue_family(family).debian_trees)
        if (!stepping_tree_names(family, stepping).empty())
          need(data / tree);
    }
  need(data / u_boot);

  // Every file of a directory whose name `wanted` takes goes onto the card.
  auto copy_chosen = [&](fs::path const &dir, auto wanted) {
    std::error_code ec;
    for (auto const &entry : fs::directory_iterator(dir, ec))
      if (wanted(entry.path().filename().string()))
        stage_boot_file(entry.path(), root / entry.path().filename());
    if (ec)
      fail("cannot read '" + dir.string() + "': " + ec.message());
  };
  for (Family family : b.families)
    {
      if (family != pi5)
        copy_chosen(data / "raspi-firmware",
                    [&](std::string const &name) { return videocore_file_for(name, family); });
      copy_chosen(data / f.trees, [&](std::string const &name) {
        return starts_with(name, families[family].trees) && ends_with(name, ".dtb");
      });
      for (auto const &[stepping, tree] : catalogue_family(family).debian_trees)
        for (std::string const &name : stepping_tree_names(family, stepping))
          stage_boot_file(data / tree, root / name);
    }
  if (keys)
    {
      Bytes binary = read_file((data / u_boot).string(), "U-Boot");
      fill_key_slot(binary, *keys, (data / u_boot).string());
      write_temp_file(root / "u-boot.bin", binary);
    }
  else
    stage_boot_file(data / u_boot, root / "u-boot.bin");
  write_text(root / "config.txt", config_txt(b, f, keys, netboot != nullptr));

  if (netboot)
    stage_netboot(f, *netboot, work, root);
  else if (f.boot_script && !keys)
    write_boot_script(boot_cmd, work, root);
}

// Trees of the user's own (--add-dtb), read and checked before anything is
// staged. The firmware loads a tree by its file name, so each keeps its own
// and takes the place of one of zqimage's of that name; FAT ignores case,
// so two that differ only in case would be one file.
struct Added_tree
{
  std::string name;
  Bytes bytes;
};

std::vector<Added_tree> read_added_trees(std::vector<std::string> const &paths)
{
  std::vector<Added_tree> trees;
  std::set<std::string> names;
  for (std::string const &path : paths)
    {
      std::string name = fs::path(path).filename().string();
      if (!ends_with(fat_name(name), ".DTB"))
        fail("--add-dtb '" + path + "': the firmware loads only trees named NAME.dtb");
      if (!names.insert(fat_name(name)).second)
        fail("--add-dtb '" + path + "': a second tree named " + name);
      Bytes bytes = read_file(path, "device tree");
      if (int err = fdt_check_full(bytes.data(), bytes.size()))
        fail("--add-dtb '" + path + "' is no device tree (" + fdt_strerror(err) + ")");
      trees.push_back({name, std::move(bytes)});
    }
  return trees;
}

// The owner's U-Boot starts only an image signed with a certificate of db
// and not revoked by dbx, so a card with any other image would not boot:
// it is not written, unless `refused_image` says to.
void require_signed_for(Sd_card_input const &input, Packed_image const &image,
                        Secure_boot_keys const &keys)
{
  std::string const &path = input.image_path;
  if (image.signers.empty())
    fail("'" + path
         + "' is not signed: a card with Secure Boot starts only an image signed with a"
           " certificate of its db (zqimage sign, or pack --sign-key)");
  Signature_verdict verdict = check_signatures(
    read_pe(image.source->bytes()), certificates_in(keys.db, keys.db_file),
    "the db in '" + input.secure_boot_keys + "'", revocations_in(keys.dbx, "the card's dbx"));
  if (verdict.accepted)
    return;
  std::string reasons;
  for (std::string const &r : verdict.reasons)
    reasons += (reasons.empty() ? "" : "; ") + r;
  reasons = "'" + path + "' would be refused by the card: " + reasons;
  if (!input.refused_image || !input.refused_image(reasons))
    fail(reasons);
}

// The card's dbx: the key directory's, and the digests of the revoked
// images.
void add_revoked_images(Secure_boot_keys &keys, std::vector<std::string> const &images)
{
  std::vector<Sha256> digests;
  for (std::string const &path : images)
    {
      Mapped_file file(path, "revoked image");
      digests.push_back(with_context("revoked image '" + path + "': ",
                                     [&] { return authenticode_sha256(read_pe(file.bytes())); }));
    }
  Bytes list = signature_list_of_digests(digests);
  keys.dbx.insert(keys.dbx.end(), list.begin(), list.end());
}

constexpr std::uint64_t mib = 1 << 20;
constexpr std::uint64_t sector_size = Mbr::sector_size;
// Where the partition starts: 1 MiB into the disk, where cards are aligned
// for their erase blocks and where partitioning tools put it.
constexpr std::uint64_t partition_start = mib;

std::uint64_t round_up(std::uint64_t v, std::uint64_t to) { return (v + to - 1) / to * to; }

// Disk size for the staged files: every file and directory rounded to a
// 4 KiB cluster (mkfs.vfat picks 512-byte clusters below 260 MiB, 4 KiB up
// to 8 GiB), two FATs of 4 bytes per 512-byte cluster (1/64 of the
// partition, 1/32 allowed), a MiB to spare; at least FAT32's minimum of
// 65525 clusters, which 33 MiB of 512-byte clusters give. The partition
// starts at 1 MiB and fills the rest of the disk, a whole number of MiB: no
// board needs more (emulators that want a power of two are given one by
// whoever runs them).
std::uint64_t disk_size_for(fs::path const &root)
{
  std::uint64_t content = 0;
  for (auto const &entry : fs::recursive_directory_iterator(root))
    content += round_up(entry.is_regular_file() ? entry.file_size() : 0, 4096) + 4096;
  std::uint64_t partition = std::max(content + content / 32 + mib, 33 * mib);
  return partition_start + round_up(partition, mib);
}

// The sector `lba` as the partition table's CHS fields give it, in the
// geometry of 255 heads and 63 sectors a track that partitioning tools
// assume; past what CHS can address, its largest address. Readers that know
// LBA (every board's boot ROM, U-Boot) look only at the LBA fields.
std::array<std::uint8_t, 3> chs_address(std::uint64_t lba)
{
  std::uint64_t cylinder = lba / (255 * 63);
  if (cylinder > 1023)
    return {0xfe, 0xff, 0xff};
  std::uint64_t head = lba / 63 % 255, sector = lba % 63 + 1;
  return {static_cast<std::uint8_t>(head),
          static_cast<std::uint8_t>(sector | (cylinder >> 2 & 0xc0)),
          static_cast<std::uint8_t>(cylinder)};
}

// The disk's first sector: an MBR partition table with one bootable FAT32
// (LBA) partition, type 0x0c, from partition_start to the end of the disk.
std::array<std::uint8_t, sector_size> master_boot_record(std::uint64_t disk)
{
  std::uint64_t first = partition_start / sector_size, count = disk / sector_size - first;
  std::array<std::uint8_t, sector_size> mbr{};
  std::uint8_t *entry = &mbr[Mbr::first_entry];
  entry[Mbr::status] = Mbr::bootable;
  std::array<std::uint8_t, 3> start = chs_address(first), end = chs_address(first + count - 1);
  std::copy(start.begin(), start.end(), entry + Mbr::first_chs);
  entry[Mbr::type] = Mbr::fat32_lba;
  std::copy(end.begin(), end.end(), entry + Mbr::last_chs);
  Le::store(entry, Mbr::first_lba, static_cast<std::uint32_t>(first));
  Le::store(entry, Mbr::sectors, static_cast<std::uint32_t>(count));
  mbr[Mbr::signature] = 0x55;
  mbr[Mbr::signature + 1] = 0xaa;
  return mbr;
}

// The disk built straight into `out`, which has the disk's size and holds
// zeros (a hole where the file system allows): the partition table, the
// file system mkfs.vfat makes at the partition's offset, and the staged
// files copied in by mcopy, each read from where it lies. Nothing but the
// tables and the files' bytes is written.
void build_disk(Output_file &out, std::uint64_t disk, fs::path const &root, fs::path const &work)
{
  std::array<std::uint8_t, sector_size> mbr = master_boot_record(disk);
  out.write_at(0, Bytes_view(mbr.data(), mbr.size()));
  std::string device = out.path_for_programs();
  std::string log = (work / "tools.log").string();
  run_program({find_program("mkfs.vfat"), "-F", "32", "-n", "ZQBOOT", "--offset",
               std::to_string(partition_start / sector_size), "-h",
               std::to_string(partition_start / sector_size), device,
               std::to_string((disk - partition_start) / 1024)},
              log);
  // Every staged name is absolute: neither an option nor a drive to mcopy.
  std::vector<std::string> mcopy{find_program("mcopy"), "-Q", "-s", "-i",
                                 device + "@@" + std::to_string(partition_start)};
  std::vector<std::string> names;
  for (auto const &entry : fs::directory_iterator(root))
    names.push_back(fs::absolute(entry.path()).string());
  std::sort(names.begin(), names.end());
  mcopy.insert(mcopy.end(), names.begin(), names.end());
  mcopy.push_back("::/");
  run_program(mcopy, log);
}

}

std::string fat_name(std::string name)
{
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  return name;
}

std::string default_data_dir() { return installed_file("share/zqimage"); }

std::string default_card_firmware(std::string const &board)
{
  return board_default_firmware(by_name(card_boards, &Card_board::board, board, "board"));
}

std::vector<std::string> card_tree_folders(std::string const &data_dir)
{
  std::vector<std::string> folders;
  for (Card_firmware const &f : Board_catalogue::installed().card_firmwares())
    folders.push_back(data_dir + "/" + f.trees);
  return folders;
}

std::vector<Card_u_boot> card_u_boot_builds()
{
  std::vector<Card_u_boot> builds;
  for (Card_firmware const &f : Board_catalogue::installed().card_firmwares())
    for (bool secure : {false, true})
      for (int family = 0; family < family_count; ++family)
        {
          std::string const path = u_boot_path(f, Family(family), secure);
          bool seen = std::any_of(builds.begin(), builds.end(),
                                  [&](Card_u_boot const &b) { return b.path == path; });
          // The locked builds start the image themselves.
          if (!path.empty() && !seen)
            builds.push_back({f.name, fs::path(path).parent_path().filename().string(), path,
                              f.boot_script && !secure, f.tree_from_firmware, secure});
        }
  return builds;
}

bool write_sd_card(Sd_card_input const &input, std::string const &out_path,
                   std::function<bool(fs::path const &root)> const &accept)
{
  Card_board const &board = by_name(card_boards, &Card_board::board, input.board, "board");
  Card_firmware const *firmware = nullptr;
  if (input.firmware_dir.empty())
    {
      std::string name = input.firmware.empty() ? board_default_firmware(board) : input.firmware;
      firmware = &Board_catalogue::installed().card_firmware(name);
      u_boot_for(board, *firmware, !input.secure_boot_keys.empty());
    }
  else if (!input.firmware.empty())
    fail("a firmware of zqimage's (" + input.firmware
         + ") and one of your own (--firmware-dir) "
           "exclude each other");
  else if (!input.secure_boot_keys.empty())
    fail("Secure Boot builds the keys into zqimage's U-Boot, which a firmware of your own"
         " (--firmware-dir) replaces");
  std::string netboot_server = input.netboot ? checked_netboot(board, firmware, input) : "";
  if (!input.revoked_images.empty() && input.secure_boot_keys.empty())
    fail("--revoke puts images into the dbx of a card with Secure Boot (--secure-boot KEYDIR)");
  std::optional<Secure_boot_keys> keys;
  if (!input.secure_boot_keys.empty())
    {
      keys = read_secure_boot_keys(input.secure_boot_keys);
      add_revoked_images(*keys, input.revoked_images);
      if (input.keys_taken)
        input.keys_taken(*keys);
    }
  std::vector<Added_tree> added_trees = read_added_trees(input.added_trees);

  // The image is checked in place and copied onto the card by mcopy: it is
  // never held in memory whole, nor copied anywhere else.
  auto file = std::make_shared<Mapped_file>(input.image_path, "packed image");
  Packed_image image = [&] {
    try
      {
        return read_packed_image(file);
      }
    catch (Host_error const &e)
      {
        file->check_intact(); // that error names the file already
        fail("'" + input.image_path + "' is no packed image: " + e.message);
      }
  }();
  Output_file out(out_path);

  Temp_dir work("zqimage-sdcard");
  if (keys)
    require_signed_for(input, image, *keys);
  fs::path root = work.path() / "root";
  fs::create_directories(root / "EFI" / "BOOT");
  if (firmware)
    stage_own_boot_files(board, *firmware, input.data_dir, keys ? &*keys : nullptr,
                         input.netboot ? &netboot_server : nullptr, work.path(), root);
  else
    stage_firmware_dir(board, input.firmware_dir, root);
  for (Added_tree const &tree : added_trees)
    write_temp_file(root / tree.name, tree.bytes);
  stage_boot_file(input.image_path, root / image_on_card);

  std::uint64_t disk = disk_size_for(root);
  if (input.size)
    {
      if (input.size < disk)
        fail("a card of " + std::to_string(input.size) + " bytes cannot hold its files: they need "
             + std::to_string(disk));
      disk = input.size / sector_size * sector_size;
    }
  // The partition table counts sectors in 32 bits.
  if (disk / sector_size > 0xffffffff)
    fail("a card of " + std::to_string(disk)
         + " bytes is larger than its partition table can"
           " describe (2 TiB)");
  if (!accept(root))
    return false;
  out.set_size(disk);
  build_disk(out, disk, root, work.path());
  out.commit();
  return true;
}
