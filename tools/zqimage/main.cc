// zqimage: packs modules onto the bare bootstrapper, lists and verifies
// packed images.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>
#include "formats/module_image.h"
#include "host_io.h"
#include "image_reader.h"
#include "packer.h"
#include "pe.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Printed as it stands to stdout by the help command. Much of it restates rules kept elsewhere:
// the kinds in parse_kind, the keys in spec_keys, the defaults in parse_module, the built-in
// attributes in builder_attributes and the exit statuses in main. A change to one of those needs a
// change here too.
const char usage_text[] = R"(Usage:
  zqimage pack -o OUT --bootstrap BARE.efi [--cmdline TEXT]
               [--image-attr KEY=VALUE]... [--module SPEC]...
  zqimage list IMAGE
  zqimage verify IMAGE
  zqimage --help

pack    Appends a module area to the bare bootstrapper BARE.efi and writes the
        packed image to OUT. The last PE section grows over the area so that the
        firmware loads it with the image, and the image info record inside the
        bootstrapper is filled in. OUT is written completely or not at all.
  -o, --output OUT        the packed image to write
  --bootstrap BARE.efi    the bootstrapper as built: PE32+ for AArch64 with an
                          unfilled image info record
  --cmdline TEXT          the bootstrapper's own command line (default empty),
                          e.g. "-modaddr 0x2000000 -wait"
  --image-attr KEY=VALUE  one more image attribute after the builder's own
                          (zqi:creation-date, zqi:creation-host,
                          zqi:creation-user, zqi:creation-name, zqi:uefi);
                          SOURCE_DATE_EPOCH, when set, fixes the creation date
  --module SPEC           one module; modules keep the order given, which is
                          their index. SPEC is
                            KIND:FILE[:name=NAME][:cmdline=TEXT][:nodes=RANGES][:reloc=VALUE]
                          KIND     kernel, roottask (or root-task), rootpager
                                   (or anchor), module
                          FILE     the module's contents; must not be empty
                          name=    the name stored for the module (default:
                                   the file name without its directory)
                          cmdline= the module's command line, beginning with
                                   the program name (default: the name)
                          nodes=   the nodes the module belongs to: items
                                   separated by ":", each a number N or a range
                                   FIRST-LAST, e.g. nodes=0-3:7
                          reloc=   with a non-empty value, an ELF image that can
                                   be moved is relocated even where its linked
                                   place is free
                          Each value runs up to the next ":name=", ":cmdline=",
                          ":nodes=" or ":reloc=", so it may hold ":" itself.
                          A boot needs a kernel module. List it before the
                          root pager and the root task: the bootstrapper takes
                          the command line of the first of these three as the
                          kernel's.

list    Prints the image attributes, where the module area lies, the
        bootstrapper's command line and every module: index, kind, name, size,
        command line, digest and attributes.

verify  Recomputes every module's digests and compares them with the stored
        ones. Exit status 1 on any mismatch.

Exit status: 0 on success, 1 on an error or a mismatch, 2 on wrong usage.
)";

// Thrown for a wrong command line. It is kept apart from Pack_error because main answers it with
// exit status 2 and a hint at --help, while a Pack_error ends in status 1.
struct Usage_error
{
  std::string message;
};

// Being [[noreturn]], it may end a catch block of a function that returns a value, as in
// read_image, without a return after it.
[[noreturn]] void fail(std::string const &why) { throw Pack_error{why}; }

// Writes to a temporary file beside the target and renames it over the
// target, so that a failure leaves no partial output behind.
void write_file_atomically(std::string const &path, Bytes const &b)
{
  // The temporary name only adds a suffix to the target's path, so both lie in the same directory
  // and thus on one file system, which rename needs.
  std::string tmp = path + ".XXXXXX";
  // mkstemp replaces the six X characters in place, so tmp holds the real file name from here on
  // and serves for the rename and the unlink below.
  int fd = mkstemp(tmp.data());
  if (fd < 0)
    fail("cannot write '" + path + "': " + std::strerror(errno));

  const std::uint8_t *p = b.data();
  std::size_t left = b.size();
  // Holds the first failure. Once it is set the later steps are skipped, except for close, and the
  // cleanup at the end runs.
  int error = 0;
  while (left && !error)
    {
      // write may take fewer bytes than asked, so p and left advance by what was taken. An
      // interrupted call (EINTR) changes neither and sets no error, so the same bytes are tried
      // again.
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno != EINTR)
        error = errno;
      else if (n > 0)
        {
          p += n;
          left -= static_cast<std::size_t>(n);
        }
    }
  // mkstemp creates the file readable and writable by its owner only; the packed image should be
  // readable by others as well.
  if (!error && fchmod(fd, 0644) != 0)
    error = errno;
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (!error && fsync(fd) != 0)
    error = errno;
  // Runs even after an earlier failure so that the descriptor is not leaked, but its own error
  // counts only when nothing failed before it.
  if (::close(fd) != 0 && !error)
    error = errno;
  // rename replaces an existing target in one step: a reader sees either the old file or the
  // complete new one.
  if (!error && std::rename(tmp.c_str(), path.c_str()) != 0)
    error = errno;
  if (error)
    {
      ::unlink(tmp.c_str());
      // The message uses the saved error, since unlink may have changed errno by now.
      fail("cannot write '" + path + "': " + std::strerror(error));
    }
}

// Spellings are matched exactly, so "Kernel" is refused. The result ends up in the flags field of
// the module's entry, written by build_module_area.
unsigned parse_kind(std::string const &k)
{
  if (k == "kernel")
    return Mod_info::Kernel;
  if (k == "roottask" || k == "root-task")
    return Mod_info::Root_task;
  if (k == "rootpager" || k == "anchor")
    return Mod_info::Root_pager;
  if (k == "module")
    return Mod_info::Ordinary;
  throw Usage_error{"unknown module kind '" + k
                    + "' (kernel, roottask, root-task, rootpager, anchor, module)"};
}

std::string base_name(std::string const &path)
{
  // "boot/kernel.elf" gives "kernel.elf"; a path without a slash is returned whole.
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The options of a module SPEC; a value runs up to the next ":KEY=".
const char *const spec_keys[] = {"name", "cmdline", "nodes", "reloc"};

// Returns the position of the colon in front of the next known key, or npos. In
// "module:a:b:name=x", searched from 7, the colon at 8 is followed by "b:" and is passed over, and
// the one at 10 is returned.
std::size_t next_option(std::string const &spec, std::size_t from)
{
  // A colon at the very end is harmless: at + 1 then equals spec.size(), which compare accepts as
  // an empty rest that matches no key.
  for (std::size_t at = spec.find(':', from); at != std::string::npos; at = spec.find(':', at + 1))
    for (const char *key : spec_keys)
      if (spec.compare(at + 1, std::strlen(key) + 1, std::string(key) + "=") == 0)
        return at;
  return std::string::npos;
}

// Splits the text first and reads the file last, so wrong usage is reported before the file is
// touched. "kernel:out/k.elf:cmdline=k -v:nodes=0-3:7" gives the file "out/k.elf", the command
// line "k -v", the nodes "0-3:7" and, by default, the name "k.elf". The ":7" stays in the value
// because no known key follows that colon.
Module_spec parse_module(std::string const &spec)
{
  std::size_t colon = spec.find(':');
  if (colon == std::string::npos || colon + 1 == spec.size())
    throw Usage_error{"--module '" + spec + "': expected KIND:FILE[:KEY=VALUE]..."};

  Module_spec m;
  m.kind = parse_kind(spec.substr(0, colon));
  // The search starts behind the first colon, so in "kernel::name=x" the second colon already
  // opens an option and the file is empty, which is refused below.
  std::size_t opt = next_option(spec, colon + 1);
  std::string file = spec.substr(colon + 1, opt == std::string::npos ? std::string::npos
                                                                     : opt - colon - 1);
  if (file.empty())
    throw Usage_error{"--module '" + spec + "': no file"};

  // Optionals tell "not given" from "given but empty": "name=" stores an empty name, while a
  // missing name= takes the default.
  std::optional<std::string> name, cmdline;
  while (opt != std::string::npos)
    {
      // An equals sign is sure to be found, because next_option only stops at a colon that is
      // followed by a known key and "=".
      std::size_t eq = spec.find('=', opt);
      std::string key = spec.substr(opt + 1, eq - opt - 1);
      std::size_t next = next_option(spec, eq + 1);
      std::string value = spec.substr(eq + 1, next == std::string::npos ? std::string::npos
                                                                        : next - eq - 1);
      // The last branch stands for "reloc" without testing for it. A key added to spec_keys needs
      // its own branch here, or its value would land in m.reloc.
      std::optional<std::string> &slot = key == "name" ? name
                                         : key == "cmdline" ? cmdline
                                         : key == "nodes" ? m.nodes : m.reloc;
      // Tests whether the slot was filled, not whether its text is empty, so "name=:name=x" is
      // refused too.
      if (slot)
        throw Usage_error{"--module '" + spec + "': " + key + "= given twice"};
      slot = value;
      opt = next;
    }

  // The name must be settled first, since the command line falls back to it: with name=foo and no
  // cmdline=, both become "foo".
  m.name = name ? *name : base_name(file);
  m.cmdline = cmdline ? *cmdline : m.name;
  try
    {
      m.contents = read_file(file, "module file");
    }
  catch (Pack_error const &e)
    {
      // A misspelt key is not split off, so it ends up in the file name.
      std::size_t colon = file.rfind(':');
      // For the file text "a.elf:nmae=x" the last colon is at 5 and the equals sign at 10, so the
      // message quotes ":nmae=". Without such a pair the original error is passed on unchanged.
      std::size_t eq = colon == std::string::npos ? colon : file.find('=', colon);
      if (eq == std::string::npos)
        throw;
      fail(e.message + "; '" + file.substr(colon, eq - colon + 1)
           + "' is no module attribute (name=, cmdline=, nodes=, reloc=)");
    }
  // build_module_area refuses empty contents as well, but it knows only the module's index and
  // name; here the message can give the file.
  if (m.contents.empty())
    fail("module file '" + file + "' is empty: modules must not have zero size");
  return m;
}

// Module files are read while the arguments are parsed, so an unreadable module is reported before
// a missing -o. The output is written only after packing has succeeded. A repeated -o, --bootstrap
// or --cmdline replaces the earlier value, while --module and --image-attr add up in order.
int pack(std::vector<std::string> const &args)
{
  std::string out, bootstrap;
  Pack_input input;
  for (std::size_t i = 0; i < args.size(); ++i)
    {
      // value() moves i on to the option's argument, but this reference stays on the option
      // itself, so the messages still name it.
      std::string const &a = args[i];
      auto value = [&]() -> std::string const & {
        if (i + 1 >= args.size())
          throw Usage_error{a + " needs a value"};
        return args[++i];
      };
      if (a == "-o" || a == "--output")
        out = value();
      else if (a == "--bootstrap")
        bootstrap = value();
      else if (a == "--cmdline")
        input.bootstrap_cmdline = value();
      else if (a == "--image-attr")
        {
          std::string const &kv = value();
          // Splits at the first equals sign: "k=a=b" gives the value "a=b" and "k=" an empty one,
          // while "=x" is refused for its empty key.
          std::size_t eq = kv.find('=');
          if (eq == std::string::npos || eq == 0)
            throw Usage_error{"--image-attr '" + kv + "': expected KEY=VALUE"};
          input.image_attributes.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
        }
      else if (a == "--module")
        input.modules.push_back(parse_module(value()));
      else
        throw Usage_error{"pack: unknown argument '" + a + "'"};
    }
  if (out.empty())
    throw Usage_error{"pack: no output file (-o OUT)"};
  if (bootstrap.empty())
    throw Usage_error{"pack: no bare bootstrapper (--bootstrap BARE.efi)"};
  // Packing over the bare image would leave nothing to pack the next time.
  struct stat in_stat, out_stat;
  // Compares device and inode rather than the paths, so another spelling or a link to the same
  // file is caught too. If OUT does not exist yet, its stat fails and there is nothing to compare.
  if (stat(bootstrap.c_str(), &in_stat) == 0 && stat(out.c_str(), &out_stat) == 0
      && in_stat.st_dev == out_stat.st_dev && in_stat.st_ino == out_stat.st_ino)
    fail("'" + out + "' is the bare bootstrapper itself; write the packed image elsewhere");

  Bytes bare = read_file(bootstrap, "bootstrapper");
  Bytes packed;
  try
    {
      // Errors from the PE checks do not know the file they are about, so the path is put in front
      // below.
      packed = pack_image(std::move(bare), input);
    }
  catch (Pack_error const &e)
    {
      fail("'" + bootstrap + "': " + e.message);
    }
  write_file_atomically(out, packed);
  return 0;
}

// Shared by list and verify. Format errors carry no path of their own, so it is added here.
Packed_image read_image(std::string const &path)
{
  Bytes file = read_file(path, "image");
  try
    {
      return read_packed_image(std::move(file));
    }
  catch (Pack_error const &e)
    {
      fail("'" + path + "': " + e.message);
    }
}

int list(std::string const &path)
{
  Packed_image image = read_image(path);
  std::printf("Image attributes:\n");
  for (auto const &[key, value] : image.image_attributes)
    std::printf("  %-24s %s\n", printable(key).c_str(), printable(value).c_str());
  // The casts match the %llx format, since std::uint64_t may be a different type of the same
  // width.
  std::printf("End of bootstrapper:       0x%llx\n",
              static_cast<unsigned long long>(image.end_of_bootstrapper));
  std::printf("Image attribute block at:  0x%llx\n",
              static_cast<unsigned long long>(image.attr_offset));
  std::printf("Module information at:     0x%llx\n",
              static_cast<unsigned long long>(image.header_offset));
  std::printf("Bootstrapper command line: %s\n", printable(image.bootstrap_cmdline).c_str());
  std::printf("Modules: %zu\n", image.modules.size());
  for (Packed_module const &m : image.modules)
    {
      std::printf("  [%u] %-9s %-24s %zu bytes\n", m.index, kind_name(m.kind),
                  printable(m.name).c_str(), m.contents.size());
      std::printf("      cmdline:    %s\n", printable(m.cmdline).c_str());
      std::printf("      md5:        %s\n", printable(m.md5).c_str());
      for (auto const &[key, value] : m.attributes)
        std::printf("      attribute:  %s=%s\n", printable(key).c_str(), printable(value).c_str());
    }
  return 0;
}

int verify(std::string const &path)
{
  Packed_image image = read_image(path);
  // One message per mismatch comes back. They go to stderr and the status is returned directly, so
  // main's "error:" line is not printed on top of them.
  std::vector<std::string> faults = verify_digests(image);
  for (std::string const &f : faults)
    std::fprintf(stderr, "zqimage: '%s': %s\n", path.c_str(), f.c_str());
  if (!faults.empty())
    return 1;
  std::printf("%s: the digests of all %zu modules match\n", path.c_str(), image.modules.size());
  return 0;
}

// Expects the arguments without the program name. Failures leave as exceptions for main; the
// returned value is the exit status.
int run(std::vector<std::string> const &args)
{
  if (args.empty())
    throw Usage_error{"no command"};
  std::string const &cmd = args[0];
  if (cmd == "--help" || cmd == "-h" || cmd == "help")
    {
      std::fputs(usage_text, stdout);
      return 0;
    }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "pack")
    return pack(rest);
  if ((cmd == "list" || cmd == "verify") && rest.size() == 1)
    return cmd == "list" ? list(rest[0]) : verify(rest[0]);
  // Reached only with a wrong number of images, so that a known command is not reported as
  // unknown.
  if (cmd == "list" || cmd == "verify")
    throw Usage_error{cmd + " takes exactly one IMAGE"};
  throw Usage_error{"unknown command '" + cmd + "'"};
}

}

// The one place where exceptions become exit statuses, so the commands below it need not print
// their own errors.
int main(int argc, char **argv)
{
  try
    {
      return run(std::vector<std::string>(argv + 1, argv + argc));
    }
  catch (Usage_error const &e)
    {
      std::fprintf(stderr, "zqimage: %s\nTry 'zqimage --help'.\n", e.message.c_str());
      return 2;
    }
  catch (Pack_error const &e)
    {
      std::fprintf(stderr, "zqimage: error: %s\n", e.message.c_str());
      return 1;
    }
}
