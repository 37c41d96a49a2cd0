/*
 * Turns one command line into an exit status. The words are parsed into a command, `dispatch`
 * picks the handler by the command's type, and an error from it is printed to `err` and becomes
 * status 1. A run decides its own status, which passes through unchanged.
 */
#include "zvaudit/app.hpp"

#include <type_traits>
#include <variant>

#include "zvaudit/command_line.hpp"
#include "zvaudit/commands.hpp"
#include "zvaudit/run.hpp"

namespace zvaudit::app {

namespace {

using error::AuditError;

std::expected<int, AuditError> dispatch(const command_line::Command& command, std::ostream& out,
                                        std::ostream& err) {
  using namespace command_line;
  // These handlers return nothing on success, which becomes exit status 0.
  auto done = [](std::expected<void, AuditError> result) -> std::expected<int, AuditError> {
    if (!result) return std::unexpected(result.error());
    return 0;
  };
  return std::visit(
      [&](const auto& c) -> std::expected<int, AuditError> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Run>) {
          return run::run(c.args, out, err);
        } else if constexpr (std::is_same_v<T, Report>) {
          return done(commands::report(c.args, out));
        } else if constexpr (std::is_same_v<T, Inspect>) {
          return done(commands::inspect(c.args, out));
        } else {
          // Any type not named above lands here, so a new command needs its own branch before this
          // one.
          return done(commands::verify(c.args, out, err));
        }
      },
      command);
}

}  // namespace

int main(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  auto command = command_line::parse(args, out, err);
  // The parser's error is already an exit status, so nothing more is printed.
  if (!command) return command.error();
  auto status = dispatch(*command, out, err);
  if (!status) {
    err << "error: " << status.error().message() << "\n";
    return 1;
  }
  return *status;
}

}  // namespace zvaudit::app
