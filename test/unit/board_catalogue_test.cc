// The board catalogue: the shipped file against what the boards encode in
// their revision codes and what the data directory holds, and the reader's
// refusals of a broken file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include "platform/rpi.h"
#include "hostlib/board_catalogue.h"

namespace {

std::string const shipped = ZQ_SOURCE_DIR "/hostlib/boards.json";

Board_catalogue const &catalogue()
{
  static Board_catalogue const c = Board_catalogue::read(shipped);
  return c;
}

unsigned revision_model_type(std::uint32_t code) { return (code >> 4) & 0xff; }
unsigned revision_soc(std::uint32_t code) { return (code >> 12) & 0xf; }
std::uint64_t revision_mib(std::uint32_t code) { return 256ull << ((code >> 20) & 0x7); }

}

// Every revision code is a new-style word whose fields agree with the entry
// it stands in: its memory code with the size, its SoC with the family's,
// its model type with the model (as the Pi 3/4 board names it on the
// console, or the Pi 5 class's types).
TEST(Board_catalogue, revision_codes_agree_with_their_entries)
{
  std::map<std::string, std::vector<std::string>> const pi34_names = {
    {"3-b", {"3B"}},       {"3-b-plus", {"3B+"}}, {"3-a-plus", {"3A+"}},
    {"zero-2-w", {"Zero 2 W"}}, {"cm3", {"CM3", "CM3+"}}, {"4-b", {"4B"}},
    {"400", {"Pi 400"}},   {"cm4", {"CM4"}},     {"qemu-raspi3b", {"3B"}},
    {"qemu-raspi4b", {"4B"}}};
  std::map<std::string, unsigned> const pi5_types = {{"5-b", 0x17}, {"cm5", 0x18}, {"500", 0x19}};
  std::map<std::string, unsigned> const socs = {{"rpi3", 2}, {"rpi4", 3}, {"rpi5", 4}};

  for (Board_model_entry const &m : catalogue().models())
    for (Board_size const &s : m.sizes)
      for (Board_revision const &r : s.revisions)
        {
          SCOPED_TRACE(m.name + " " + std::to_string(r.code));
          EXPECT_TRUE(r.code & (1u << 23)); // new-style
          EXPECT_EQ(revision_mib(r.code) << 20, s.bytes);
          EXPECT_EQ(revision_soc(r.code), socs.at(m.family->name));
          if (m.family->name == "rpi5")
            EXPECT_EQ(revision_model_type(r.code), pi5_types.at(m.name));
          else
            {
              auto const &names = pi34_names.at(m.name);
              EXPECT_NE(std::find(names.begin(), names.end(), board_model_name(r.code)),
                        names.end());
              EXPECT_EQ(board_memory_mb(r.code), s.bytes >> 20); // as the boot reads it
            }
        }
}

// The facts a prediction rests on, for the models whose firmware's memory
// matters most: QEMU's as measured, the Pi 5's by size (the 16 GB board's
// eight ranges), and what --board alone takes.
TEST(Board_catalogue, firmware_memory_by_model_and_size)
{
  Board_catalogue const &c = catalogue();
  struct Case
  {
    const char *model;
    std::uint64_t size;
    std::uint32_t revision;
    std::string stepping;
    std::vector<Ram_range> firmware;
  };
  constexpr std::uint64_t g = 1ull << 30;
  Case const cases[] = {
    {"qemu-raspi3b", 1 * g, 0xa02082, "", {{0, 0x3c000000}}},
    {"qemu-raspi4b", 2 * g, 0xb03115, "C0", {{0, 0x3c000000}}},
    {"3-a-plus", g / 2, 0x9020e0, "B0", {{0, 0x1c000000}}},
    {"4-b", 1 * g, 0xa03111, "B0", {{0, 0x3b400000}}},
    {"5-b", 2 * g, 0xb04171, "D0", {{0, 0x3fc00000}, {g, 2 * g}}},
    {"5-b", 4 * g, 0xc04170, "C0", {{0, 0x3fc00000}, {g, 4 * g}}},
    {"5-b", 16 * g, 0xe04171, "D0",
     {{0, 0x3fc00000}, {g, 2 * g}, {2 * g, 4 * g}, {4 * g, 8 * g}, {8 * g, 10 * g},
      {10 * g, 12 * g}, {12 * g, 14 * g}, {14 * g, 16 * g}}},
  };
  for (Case const &k : cases)
    {
      SCOPED_TRACE(std::string(k.model) + " " + size_text(k.size));
      Board_size const *s = c.model(k.model).size(k.size);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->revisions.front().code, k.revision);
      EXPECT_EQ(s->revisions.front().stepping, k.stepping);
      std::vector<Ram_range> firmware = s->tree_memory;
      if (firmware.empty())
        firmware = {s->mailbox};
      ASSERT_EQ(firmware.size(), k.firmware.size());
      for (std::size_t i = 0; i < firmware.size(); ++i)
        {
          EXPECT_EQ(firmware[i].start, k.firmware[i].start) << i;
          EXPECT_EQ(firmware[i].end, k.firmware[i].end) << i;
        }
    }
  EXPECT_EQ(c.first_of("rpi3").name, "3-b");
  EXPECT_EQ(c.first_of("rpi4").name, "4-b");
  EXPECT_EQ(c.first_of("rpi5").name, "5-b");
  EXPECT_EQ(c.model("5-b").tree_for("C0"), "bcm2712-rpi-5-b.dtb");
  EXPECT_EQ(c.model("5-b").tree_for("D0"), "bcm2712d0-rpi-5-b.dtb");
  EXPECT_EQ(c.model("5-b").u_boot("u-boot-2023.01"), nullptr);
  EXPECT_EQ(c.model("5-b").u_boot("u-boot-2025.01")->mapped_top, 1ull << 30);
  // Network boot: U-Boot drives the Pi 3's and 4's Ethernet, not yet the Pi 5's.
  EXPECT_TRUE(c.model("3-b-plus").u_boot("u-boot-2023.01")->ethernet);
  EXPECT_TRUE(c.model("4-b").u_boot("u-boot-2025.01")->ethernet);
  EXPECT_FALSE(c.model("5-b").u_boot("u-boot-2025.01")->ethernet);
  EXPECT_EQ(c.model("4-b").sizes_sold(), "1G, 2G, 4G, 8G");
  // The Pi 5 class alone takes its RAM from the firmware's tree; the Pi 3
  // class's cards pin the core clock the mini UART's divisor assumes.
  EXPECT_TRUE(c.family("rpi5").board_tree);
  EXPECT_FALSE(c.family("rpi4").board_tree);
  ASSERT_EQ(c.family("rpi3").config_needed.size(), 2u);
  EXPECT_EQ(c.family("rpi3").config_needed[1].settings,
            (std::vector<std::string>{"core_freq=250", "core_freq_min=250"}));
  EXPECT_TRUE(c.family("rpi5").config_needed.empty());
  EXPECT_EQ(c.family("rpi5").default_firmware, "u-boot-2025.01");
}

// Each model the project serves is either one Debian ships a tree for (in
// the data directory under the name its firmware loads) or says it needs
// one of the user's; the CM3 is not served and says why.
TEST(Board_catalogue, served_models_and_their_trees)
{
  namespace fs = std::filesystem;
  for (Board_model_entry const &m : catalogue().models())
    {
      SCOPED_TRACE(m.name);
      EXPECT_EQ(m.served, m.name != "cm3");
      if (!m.served)
        {
          EXPECT_NE(m.not_served.find("PL011"), std::string::npos);
        }
      if (m.needs_own_tree.empty())
        {
          EXPECT_TRUE(fs::exists(fs::path(ZQ_DATA_DIR) / "dtbs-6.12" / m.tree)) << m.tree;
        }
      for (auto const &[stepping, tree] : m.family->debian_trees)
        EXPECT_TRUE(fs::exists(fs::path(ZQ_DATA_DIR) / tree)) << stepping << ": " << tree;
    }
}

// The emulated machines are the rig's rows: each Raspberry Pi is a model of
// the catalogue, which the simulator boots for it, with its firmwares and
// the one the rig starts when none is named; virt boots the Pi 3's disk.
TEST(Board_catalogue, emulated_machines_are_models_with_their_firmwares)
{
  auto const &machines = catalogue().machines();
  ASSERT_EQ(machines.size(), 3u);
  Emulated_machine const &pi4 = machines.at("raspi4b");
  EXPECT_EQ(pi4.model->name, "qemu-raspi4b");
  EXPECT_TRUE(pi4.model->emulated);
  EXPECT_EQ(pi4.run_board, "rpi4");
  EXPECT_FALSE(pi4.usb);
  EXPECT_TRUE(machines.at("raspi3b").usb);
  EXPECT_EQ(pi4.default_firmware, "u-boot-2023.01");
  EXPECT_EQ(pi4.firmwares.at("u-boot-2025.01").tree, "board-dtbs-6.12/bcm2711-rpi-4-b.dtb");
  EXPECT_EQ(machines.at("raspi3b").firmwares.at("u-boot-2023.01").tree, "");
  Emulated_machine const &virt = machines.at("virt");
  EXPECT_EQ(virt.model, nullptr);
  EXPECT_EQ(virt.card_model->name, "qemu-raspi3b");
  EXPECT_EQ(virt.default_firmware, "edk2-2022.11");
  EXPECT_TRUE(virt.firmwares.at("u-boot-2023.01").network_boot);
  EXPECT_EQ(virt.firmwares.at("edk2-2025.02").edk2.at("secure_code"),
            "edk2-2025.02/AAVMF_CODE.secboot.fd");
  for (auto const &[name, machine] : machines)
    for (auto const &[firmware, row] : machine.firmwares)
      {
        SCOPED_TRACE(name + " " + firmware);
        // A Pi's firmware is one a card carries, whose U-Boot build the
        // catalogue names for the model's family.
        if (machine.model)
          {
            EXPECT_NE(machine.model->u_boot(firmware), nullptr);
          }
        EXPECT_FALSE(row.network_boot && machine.model);
      }
}

TEST(Board_catalogue, unknown_model_names_the_known_ones)
{
  try
    {
      catalogue().model("6-b");
      FAIL();
    }
  catch (Host_error const &e)
    {
      EXPECT_NE(e.message.find("unknown model '6-b' (3-b, 3-b-plus,"), std::string::npos)
        << e.message;
      EXPECT_NE(e.message.find("qemu-raspi4b)"), std::string::npos) << e.message;
    }
}

// A broken file is refused whole, naming the place at fault.
TEST(Board_catalogue, broken_files_are_refused_naming_the_place)
{
  std::string const family
    = R"("families": {"rpi5": {"title": "P", "soc": "S", "boot_files": [], "board_tree": true,
          "config": {"why": [], "settings": ["a=1"]}, "default_firmware": "u-boot-2025.01",
          "debian_trees": {"D0": "d0.dtb"},
          "u_boot": {"u-boot-2025.01": {"build": "b", "mapped_top": "0x40000000"}}}})";
  auto model = [](std::string const &sizes, std::string const &extra = "") {
    return R"({"name": "m", "title": "M", "family": "rpi5", "tree": "t.dtb",
               "config_filters": ["f"], "served": true,
               "console": {"uart": "u", "base": "0x1", "pins": "p"}, "sizes": [)"
           + sizes + "]" + extra + "}";
  };
  std::string const size
    = R"({"ram_mib": 2048, "tree_memory": [["0x0", "0x1000"]],
          "revisions": [{"code": "0xb04171", "stepping": "D0"}]})";
  // The machine q, which is (or boots the card of) `model`, with the one
  // firmware f.
  auto machines = [](std::string const &model, std::string const &f = R"("title": "F", "u_boot": "u.bin")",
                     std::string const &default_firmware = "f") {
    return R"("machines": {"q": {"title": "Q", )" + model
           + R"(, "run_board": "b", "default_firmware": ")" + default_firmware
           + R"(", "firmwares": {"f": {)" + f + "}}}}}";
  };
  // The card firmwares, before the machines.
  auto card_firmwares = [](std::string const &rows) {
    return R"("card_firmwares": [)" + rows + "], ";
  };
  std::string const card_firmware_rest
    = R"("help": [], "builds": "b", "secure_builds": "s", "trees": "t")";
  struct Case
  {
    std::string text, message;
  };
  auto family_with = [&](std::string const &from, std::string const &to) {
    std::string f = family;
    f.replace(f.find(from), from.size(), to);
    return "{" + f + "}";
  };
  Case const cases[] = {
    {"{", "not JSON"},
    {family_with(R"("settings": ["a=1"])", R"("settings": ["a"])"),
     "catalogue.families.rpi5.config.settings[0]: not a setting KEY=VALUE"},
    {family_with(R"("settings": ["a=1"])",
                 R"("settings": ["a=1"], "needed": [{"settings": ["b=2"], "without": "w"}])"),
     "catalogue.families.rpi5.config.needed[0].settings: 'b=2' is not among the settings a card "
     "is written with"},
    {family_with(R"("mapped_top": "0x40000000")",
                 R"("mapped_top": "0x40000000", "dram_banks": 4294967297)"),
     "catalogue.families.rpi5.u_boot.u-boot-2025.01.dram_banks: not a number of banks"},
    {family_with(R"("default_firmware": "u-boot-2025.01")", R"("default_firmware": "u-boot-1")"),
     "catalogue.families.rpi5.default_firmware: not one of its U-Boot's firmwares"},
    {"{" + family + "}", "catalogue.models: missing"},
    {"{" + family + R"(, "models": [)" + model(size) + "," + model(size) + "]}",
     "catalogue.models[1].name: a second model 'm'"},
    {R"({"families": {}, "models": [)" + model(size) + "]}",
     "catalogue.models[0].family: no family 'rpi5'"},
    {"{" + family + R"(, "models": [)"
       + model(R"({"ram_mib": 2048, "tree_memory": [["0x0", "16"]],
                   "revisions": [{"code": "0xb04171", "stepping": "D0"}]})")
       + "]}",
     "catalogue.models[0].sizes[0].tree_memory[0][1]: not a hexadecimal number: '16'"},
    {"{" + family + R"(, "models": [)"
       + model(R"({"ram_mib": 2048, "tree_memory": [["0x0", "0x-1000"]],
                   "revisions": [{"code": "0xb04171", "stepping": "D0"}]})")
       + "]}",
     "catalogue.models[0].sizes[0].tree_memory[0][1]: not a hexadecimal number: '0x-1000'"},
    {"{" + family + R"(, "models": [)"
       + model(R"({"ram_mib": 17592186044416, "tree_memory": [["0x0", "0x1000"]],
                   "revisions": [{"code": "0xb04171", "stepping": "D0"}]})")
       + "]}",
     "catalogue.models[0].sizes[0].ram_mib: not a size in MiB"},
    {"{" + family + R"(, "models": [)"
       + model(size, R"(, "config_filters": [])") + "]}",
     "catalogue.models[0].config_filters: no filter of config.txt that selects the model"},
    {"{" + family + R"(, "models": [)"
       + model(R"({"ram_mib": 2048, "tree_memory": [["0x0", "0x1000"]],
                   "revisions": [{"code": "0xb04171"}]})")
       + "]}",
     "catalogue.models[0].sizes[0].revisions: a revision of the Raspberry Pi 5 class without a "
     "stepping of the family's debian_trees"},
    {"{" + family + R"(, "models": [)" + model(size + "," + size) + "]}",
     "catalogue.models[0].sizes[1].ram_mib: the sizes are not smallest first"},
    {"{" + family + R"(, "models": [)" + model(size, R"(, "not_served": "why")") + "]}",
     "catalogue.models[0].not_served: says why a model is not served, for exactly those"},
    {"{" + family + R"(, "models": [)" + model(size) + "]}", "catalogue.machines: missing"},
    {"{" + family + R"(, "models": [)" + model(size) + "], " + machines(R"("model": "n")"),
     "catalogue.machines.q.model: no model 'n'"},
    {"{" + family + R"(, "models": [)" + model(size) + "], "
       + machines(R"("model": "m", "card_model": "m")"),
     "catalogue.machines.q: names either the model it is or the model whose card it boots"},
    {"{" + family + R"(, "models": [)" + model(size) + "], "
       + machines(R"("model": "m")", R"("title": "F")"),
     "catalogue.machines.q.firmwares.f: names either a U-Boot build or EDK2's files"},
    {"{" + family + R"(, "models": [)" + model(size) + "], "
       + machines(R"("model": "m")", R"("title": "F", "u_boot": "u.bin")", "g"),
     "catalogue.machines.q.default_firmware: not one of its firmwares"},
    {"{" + family + R"(, "models": [)" + model(size) + "], " + machines(R"("model": "m")"),
     "catalogue.card_firmwares: missing"},
    {"{" + family + R"(, "models": [)" + model(size) + "], "
       + card_firmwares(R"({"name": "u-boot-1", )" + card_firmware_rest + "}")
       + machines(R"("card_model": "m")", R"("title": "F", "u_boot": "u.bin")", "f"),
     "catalogue.families.rpi5.u_boot.u-boot-2025.01: not one of the card_firmwares"},
    {"{" + family + R"(, "models": [)" + model(size) + "], "
       + card_firmwares(R"({"name": "u-boot-2025.01", )" + card_firmware_rest + "}, "
                        + R"({"name": "u-boot-2025.01", )" + card_firmware_rest + "}")
       + machines(R"("card_model": "m")"),
     "catalogue.card_firmwares[1].name: a second firmware 'u-boot-2025.01'"},
    {"{" + family + R"(, "models": [)" + model(size) + "], "
       + card_firmwares(R"({"name": "u-boot-2025.01", )" + card_firmware_rest + "}")
       + machines(R"("model": "m")"),
     "catalogue.machines.q.firmwares.f: not a card firmware with a U-Boot build for its model's "
     "family"},
  };
  std::string const path = testing::TempDir() + "/boards.json";
  for (Case const &k : cases)
    {
      SCOPED_TRACE(k.message);
      std::ofstream(path) << k.text;
      try
        {
          Board_catalogue::read(path);
          ADD_FAILURE() << "read";
        }
      catch (Host_error const &e)
        {
          EXPECT_NE(e.message.find("board catalogue '" + path + "'"), std::string::npos)
            << e.message;
          EXPECT_NE(e.message.find(k.message), std::string::npos) << e.message;
        }
    }
}
