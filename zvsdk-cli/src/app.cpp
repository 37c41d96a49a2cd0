/*
 * Turns an argument list into a process status. main parses the arguments and hands the result to
 * run, which picks the flow by the type held in the command variant. Flows that return a line or
 * an error go through report, which sends results to out and failures to err; the scaffold and WIT
 * flows get both streams and print for themselves. Exceptions that escape any of this end in main
 * as status 1.
 */
#include "zvsdk-cli/app.hpp"

#include <exception>
#include <type_traits>

#include "zvsdk-cli/flows.hpp"
#include "zvsdk-cli/scaffold.hpp"
#include "zvsdk-cli/wit_export.hpp"

namespace zvsdk_cli::app {

namespace {

int report(const std::expected<std::string, flows::FlowError>& result, std::ostream& out,
           std::ostream& err) {
  if (!result) {
    err << result.error().message() << "\n";
    return 1;
  }
  out << *result;
  return 0;
}

}  // namespace

int run(const command_line::Cli& cli, std::ostream& out, std::ostream& err) {
  using namespace command_line;
  return std::visit(
      [&](const auto& args) -> int {
        using T = std::decay_t<decltype(args)>;
        // The chain tests six types and its final else takes Verify, so a type added to Commands
        // needs its own branch before that else.
        if constexpr (std::is_same_v<T, Check>) {
          return report(flows::check(args), out, err);
        } else if constexpr (std::is_same_v<T, New>) {
          scaffold::NewRequest request{args.name, args.module_id, args.module_kind, args.output};
          return scaffold::run(request, out, err);
        } else if constexpr (std::is_same_v<T, ExportAdmissionBundle>) {
          return report(flows::export_admission_bundle(args), out, err);
        } else if constexpr (std::is_same_v<T, ExportWit>) {
          wit_export::ExportWitRequest request{args.output};
          return wit_export::run(request, out, err);
        } else if constexpr (std::is_same_v<T, Pack>) {
          return report(flows::pack(args, err), out, err);
        } else if constexpr (std::is_same_v<T, Inspect>) {
          return report(flows::inspect(args), out, err);
        } else {
          return report(flows::verify(args), out, err);
        }
      },
      cli.command);
}

int main(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  try {
    auto cli = command_line::parse(args, out, err);
    // This also carries the status 0 of help; the parser has already printed.
    if (!cli) return cli.error();
    return run(*cli, out, err);
  } catch (const std::exception& e) {
    err << "error: " << e.what() << "\n";
    return 1;
  } catch (...) {
    err << "error: unexpected failure\n";
    return 1;
  }
}

}  // namespace zvsdk_cli::app
