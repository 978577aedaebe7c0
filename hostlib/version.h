#pragma once
// The project's one version, shared by every host tool. The number itself is
// set in CMakeLists.txt (project(... VERSION ...)); the build line is the
// banner's (build_info.h), so a tool and an image built from one tree say
// the same.
#include <CLI/CLI.hpp>
#include <cstdio>
#include "boot/build_info.h"

#ifndef ZQ_VERSION
#error "ZQ_VERSION comes from the host build (CMakeLists.txt)"
#endif

// "TOOL VERSION" and the build line without its indent, for --version.
inline void print_version(const char *tool, std::FILE *out = stdout)
{
  const char *line = build_line;
  while (*line == ' ')
    ++line;
  std::fprintf(out, "%s %s\n%s\n", tool, ZQ_VERSION, line);
}

// The --version flag of a tool's command line: prints and ends the parse.
inline void add_version_flag(CLI::App &app, const char *tool)
{
  app.add_flag_callback(
    "--version",
    [tool] {
      print_version(tool);
      throw CLI::Success();
    },
    "the version and the build line");
}
