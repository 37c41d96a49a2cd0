// What every command flow of zvpkg shares: the standard streams it writes to and its result.
#pragma once

#include <expected>
#include <istream>
#include <ostream>
#include <string_view>

#include "zorvane-core/error.hpp"

namespace zvpkg {

using zorvane_core::error::ZorvaneError;

// Success, or the one error that the entry point reports.
using Result = std::expected<void, ZorvaneError>;

struct Console {
  std::istream& in;
  std::ostream& out;             // results
  std::ostream& err;             // diagnostics
  bool out_is_terminal = false;  // plan signs are coloured only on a terminal
  bool err_is_terminal = false;  // a spinner is drawn only on a terminal
  // The descriptor that `in` reads, when it is the process's standard input: the apply prompt
  // reads its answer from it directly, since only read(2) tells a read error from the end of
  // the input.
  int in_fd = -1;
};

// The failure of a command whose flow is still to come: "`{command}` is not built yet".
ZorvaneError not_built(std::string_view command);

}  // namespace zvpkg
