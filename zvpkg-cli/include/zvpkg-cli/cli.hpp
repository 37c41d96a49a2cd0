// The command line of zvpkg: the root command and its eleven subcommands.
#pragma once

#include <expected>
#include <ostream>
#include <span>
#include <string>

#include "zvpkg-cli/cmd/package.hpp"

namespace zvpkg {

struct Cli {
  cmd::package::PackageCommand command;

  // Parses the arguments after the program name, once, before any file is read. When parsing
  // ends the run (help and version: 0; usage error or no arguments: 2) the parser has printed
  // what it has to and the error value is the exit status.
  static std::expected<Cli, int> parse(std::span<const std::string> args, std::ostream& out,
                                       std::ostream& err);
};

}  // namespace zvpkg
