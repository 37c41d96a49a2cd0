// The main body of zvpkg: parse the command line once, run the chosen command, report how it
// ended.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "zvpkg-cli/flow.hpp"
#include "zvpkg-cli/runtime.hpp"

namespace zvpkg::app {

struct Ended {
  int status = 0;
  // A command failed: the process is to end at once, without shutting the runtime down.
  bool at_once = false;
};

Ended main_body(std::span<const std::string> args, Console& console, runtime::Runtime& runtime);

// Writes "error: {}" and, for the kinds that have one, "hint: {}"; returns the kind's exit code.
int report(const ZorvaneError& error, std::ostream& err);

// The report when the runtime cannot be started; returns 101.
int runtime_failure(std::string_view cause, std::ostream& err);

}  // namespace zvpkg::app
