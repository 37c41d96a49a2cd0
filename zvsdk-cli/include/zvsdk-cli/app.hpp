// The zvsdk program: parse the command line once, run the chosen command, return the status.
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "zvsdk-cli/command_line.hpp"

namespace zvsdk_cli::app {

// Runs one parsed command: 0 after its result, 1 after its failure line on `err`.
int run(const command_line::Cli& cli, std::ostream& out, std::ostream& err);

// The whole program on the arguments after its name: 2 for usage errors, 0 for help.
int main(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace zvsdk_cli::app
