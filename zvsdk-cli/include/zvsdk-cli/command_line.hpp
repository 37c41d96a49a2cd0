// The command line of zvsdk: the root command and its seven subcommands.
#pragma once

#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zvsdk-manifest/model.hpp"

namespace zvsdk_cli::command_line {

using zvsdk_manifest::model::ModuleKind;

struct Check {
  std::vector<std::string> module;  // one or more module manifest files
  std::string agent;                // the agent manifest file
};

struct New {
  std::string name;
  std::string module_id;
  ModuleKind module_kind = ModuleKind::Work;
  std::string output;
};

struct ExportAdmissionBundle {
  std::vector<std::string> module;
  std::string agent;
  std::string output;  // the bundle file to write
};

struct ExportWit {
  std::string output;
};

struct Pack {
  std::vector<std::string> module;   // module directories (or a .toml file in one)
  std::optional<std::string> agent;  // the agent manifest file
  std::string output;                // the archive to write
};

struct Inspect {
  std::string path;
};

struct Verify {
  std::string path;
};

// In the order of the help listing.
using Commands = std::variant<Check, New, ExportAdmissionBundle, ExportWit, Pack, Inspect, Verify>;

struct Cli {
  Commands command;
};

// Parses the arguments after the program name. When parsing ends the run (help, usage error, no
// arguments) the parser has printed what it has to and the error value is the exit status.
std::expected<Cli, int> parse(std::span<const std::string> args, std::ostream& out,
                              std::ostream& err);

}  // namespace zvsdk_cli::command_line
