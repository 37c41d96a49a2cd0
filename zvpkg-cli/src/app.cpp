/*
 * Carries one invocation from command line to exit status: the arguments are parsed, the chosen
 * subcommand is run, and standard output is flushed before success is claimed. A failed flow, a
 * failed flush or a thrown std::exception is written to standard error through `report`, which
 * also supplies the status.
 */
#include "zvpkg-cli/app.hpp"

#include <exception>
#include <utility>

#include "zvpkg-cli/cli.hpp"
#include "zvpkg-cli/run.hpp"

namespace zvpkg::app {

Ended main_body(std::span<const std::string> args, Console& console, runtime::Runtime& runtime) {
  try {
    Ended ended;
    if (auto cli = Cli::parse(args, console.out, console.err); !cli) {
      // Not always a failure: a help page ends parsing with 0 and still goes through the flush
      // check below.
      ended.status = cli.error();
    } else if (auto done = run(std::move(cli->command), console, runtime); !done) {
      return {.status = report(done.error(), console.err), .at_once = true};
    }
    // A result or help page that never reached standard output (a full disk, a closed pipe) is
    // no success.
    if (ended.status == 0 && !console.out.flush()) {
      return {.status = report(zorvane_core::error::plain("cannot write to standard output"),
                               console.err),
              .at_once = true};
    }
    return ended;
  } catch (const std::exception& e) {
    return {.status = report(zorvane_core::error::plain(e.what()), console.err), .at_once = true};
  }
}

int report(const ZorvaneError& error, std::ostream& err) {
  err << "error: " << error.message() << "\n";
  if (auto hint = error.hint()) err << "hint: " << *hint << "\n";
  return error.exit_code();
}

int runtime_failure(std::string_view cause, std::ostream& err) {
  err << "Failed building the Runtime: " << cause << "\n";
  return 101;
}

}  // namespace zvpkg::app
