// efi_init over the real firmware library (libefi, as the image links it)
// and a fake system table, in a static AArch64 Linux program run under
// qemu-user: what it keeps, the banner through the library's Print before
// the firmware console becomes the console device, the ACPI lookup in both
// table versions and the message when neither is there. Prints one line per
// case, exits non-zero on failure.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "console/console.h"
#include "console/stdio.h"
#include "efi/efi.h"

namespace {

// One OutputString call: its text, and whether the firmware console was the
// console device at that moment.
struct Output
{
  std::string text;
  bool through_console_device;
};
std::vector<Output> output;

EFI_STATUS EFIAPI output_string(SIMPLE_TEXT_OUTPUT_INTERFACE *, CHAR16 *text)
{
  std::string s;
  for (; *text; ++text)
    s += static_cast<char>(*text);
  output.push_back({s, console_device() == &efi_console});
  return EFI_SUCCESS;
}

// Every service the library might call answers "unsupported".
extern "C" EFI_STATUS unsupported() { return EFI_UNSUPPORTED; }

template <typename Table> void fill_with_unsupported(Table &table, std::size_t from)
{
  void *service = reinterpret_cast<void *>(unsupported);
  auto *bytes = reinterpret_cast<unsigned char *>(&table);
  for (std::size_t at = from; at + sizeof service <= sizeof table; at += sizeof service)
    std::memcpy(bytes + at, &service, sizeof service);
}

// The GUIDs as the firmware publishes them, written out here rather than
// taken from the library's headers.
const EFI_GUID acpi_20
  = {0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
const EFI_GUID acpi_10
  = {0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
const EFI_GUID device_tree
  = {0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};

void *const acpi_20_table = reinterpret_cast<void *>(0x3b400000);
void *const acpi_10_table = reinterpret_cast<void *>(0x3b500000);
void *const device_tree_table = reinterpret_cast<void *>(0x3b600000);

struct Firmware
{
  Firmware()
  {
    fill_with_unsupported(boot_services, sizeof boot_services.Hdr);
    fill_with_unsupported(runtime_services, sizeof runtime_services.Hdr);
    fill_with_unsupported(con_out, 0);
    con_out.OutputString = output_string;
    con_out.Mode = &mode;
    system_table.BootServices = &boot_services;
    system_table.RuntimeServices = &runtime_services;
    system_table.ConOut = &con_out;
    system_table.ConIn = &con_in;
  }

  void set_tables(std::vector<EFI_CONFIGURATION_TABLE> const &t)
  {
    tables = t;
    system_table.NumberOfTableEntries = tables.size();
    system_table.ConfigurationTable = tables.data();
  }

  EFI_BOOT_SERVICES boot_services{};
  EFI_RUNTIME_SERVICES runtime_services{};
  SIMPLE_TEXT_OUTPUT_INTERFACE con_out{};
  SIMPLE_TEXT_OUTPUT_MODE mode{};
  SIMPLE_INPUT_INTERFACE con_in{};
  EFI_SYSTEM_TABLE system_table{};
  std::vector<EFI_CONFIGURATION_TABLE> tables;
};

int failures = 0;

void check(bool ok, const char *name)
{
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", name);
  if (!ok)
    ++failures;
}

// The library's Print turns each "\n" into "\r\n": the texts as they reach
// the firmware.
const std::string banner = "EFI Zq::Bootstrap\r\n\r";
const std::string no_rsdp = "No RSDP found in EFI system table\r\n\r";

// Runs efi_init over the given configuration table, from a state in which
// no console device is set and the RSDP holds a stale value.
void run(Firmware &firmware, std::vector<EFI_CONFIGURATION_TABLE> const &tables)
{
  firmware.set_tables(tables);
  set_console_device(nullptr);
  efi_environment.rsdp = reinterpret_cast<void *>(0xdead);
  output.clear();
  efi_init(efi_environment, reinterpret_cast<EFI_HANDLE>(0x77), &firmware.system_table);
}

bool banner_only()
{
  return output.size() == 1 && output[0].text == banner && !output[0].through_console_device;
}

}

int main()
{
  Firmware firmware;

  run(firmware,
      {{device_tree, device_tree_table}, {acpi_10, acpi_10_table}, {acpi_20, acpi_20_table}});
  check(efi_environment.image_handle == reinterpret_cast<EFI_HANDLE>(0x77)
          && efi_environment.system_table == &firmware.system_table,
        "image handle and system table kept");
  check(banner_only(), "banner through Print, before the firmware console is the device");
  check(console_device() == &efi_console, "firmware console is the console device afterwards");
  check(efi_environment.rsdp == acpi_20_table, "both ACPI tables: the 2.0 table, no message");

  run(firmware, {{device_tree, device_tree_table}, {acpi_10, acpi_10_table}});
  check(efi_environment.rsdp == acpi_10_table && banner_only(),
        "only the ACPI 1.0 table: that table, no message");

  run(firmware, {{device_tree, device_tree_table}});
  check(efi_environment.rsdp == nullptr && output.size() == 2 && output[0].text == banner
          && output[1].text == no_rsdp,
        "no ACPI table: RSDP null, the message once through Print");

  run(firmware, {});
  check(efi_environment.rsdp == nullptr && output.size() == 2 && output[1].text == no_rsdp,
        "empty configuration table: RSDP null, the message");

  // From here standard output reaches the firmware one byte per call.
  output.clear();
  Stdio::puts("ok");
  std::vector<std::string> texts;
  for (Output const &o : output)
    texts.push_back(o.text);
  check(texts == std::vector<std::string>{"o", "k", "\r", "\n"},
        "standard output goes to the firmware console byte by byte");

  std::printf("%d failure(s)\n", failures);
  return failures == 0 ? 0 : 1;
}
