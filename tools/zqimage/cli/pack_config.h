#pragma once
// The image description file of zqimage pack --config: the bootstrapper,
// its command line and the modules, in TOML.

#include <optional>
#include <string>
#include <vector>
#include "tools/zqimage/cli/module_spec.h"

struct Pack_config
{
  std::optional<std::string> bootstrap;
  std::optional<std::string> cmdline;
  // The signing key and its certificate (--sign-key, --sign-cert): both or
  // neither.
  std::optional<std::string> sign_key, sign_cert;
  std::vector<Module_description> modules;
};

// Reads the file at path. Files it names that are not absolute paths are
// taken from the file's own folder. Throws Host_error naming the file, the
// line and what is wrong.
Pack_config read_pack_config(std::string const &path);

// The file's documentation, for zqimage pack --help.
extern const char pack_config_help[];
