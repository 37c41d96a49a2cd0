// The zvaudit program: parse the command line once, run the chosen command, give the status.
#pragma once

#include <ostream>
#include <span>
#include <string>

namespace zvaudit::app {

// The whole program on the arguments after its name: 0 after help or a command's result, 2 for
// usage errors, 1 after an error line on `err`; `run` gives the status of its agent. Exceptions
// pass through, to support::cli::program_main.
int main(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace zvaudit::app
