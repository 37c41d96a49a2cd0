// The command-line parser shared by the programs: a small declarative layer over CLI11 that gives
// every program the same behaviour.
//
// - No arguments at all: the root help on standard error, status 2.
// - `-h`, `--help` (on any command) and the `help` subcommand: the help on standard output,
//   status 0.
// - Usage errors (unknown command or option, missing required argument, a single-valued option
//   or flag given twice, a value outside its choices, a value that is not valid UTF-8 unless its
//   argument takes any bytes): the message and the usage line of the command on standard error,
//   status 2. A message never repeats bytes that are not UTF-8.
// - A repeatable option takes exactly one value per occurrence.
// - A whole-number option takes decimal digits only, no sign, no other base.
// - A trailing positional takes the words of the command line from its first one to the end,
//   exactly as given: words that begin with "-", a "--" and subcommand names included.
// - `--opt=` gives the empty value and never takes the next argument as its value.
// - A flag takes no value: `--flag=value` (`--yes=false`, `--help=x`, `-V=1`, an empty value
//   too) is a usage error.
// - Nothing throws out of `Parser::parse`.
//
// Targets are bound by reference and filled during `parse`; they must outlive the parser.
// A faulty declaration (a bad or repeated option name) throws nothing either: it is kept and
// reported by `parse`, which then runs nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace CLI {
class App;
}

namespace support::cli {

struct ParserState;

// How an argument is shown and checked.
struct Arg {
  std::string value_name;  // shown in the help, e.g. "MODULE"
  std::string help;        // the help text; empty for none
  bool required = false;
  bool non_empty = false;  // an empty value is a usage error
  bool any_bytes = false;  // a file-system path: the value need not be UTF-8
};

class Command {
 public:
  Command(CLI::App* app, ParserState* state) : app_(app), state_(state) {}

  // An option that takes one value and may be given at most once.
  Command& value(const std::string& name, std::string& target, const Arg& arg = {});
  Command& optional_value(const std::string& name, std::optional<std::string>& target,
                          const Arg& arg = {});
  // An option that may be given many times, one value each time; the values in command-line
  // order.
  Command& repeated(const std::string& name, std::vector<std::string>& target, const Arg& arg = {});
  // A flag without a value, at most once.
  Command& flag(const std::string& name, bool& target, const std::string& help = {});
  // An option whose value is a whole number from 0 to 2^64-1, at most once. The help shows the
  // target's value at declaration as the default.
  Command& unsigned_value(const std::string& name, std::uint64_t& target, const Arg& arg = {});
  // A positional argument; `name` is shown in the usage line.
  Command& positional(const std::string& name, std::string& target, const Arg& arg = {});
  // The command's one positional argument, as a list of words: the first positional word and
  // every word after it, unchanged. The command's options must come before it; a "--" in front
  // of its first word ends them and is not part of the list.
  Command& trailing(const std::string& name, std::vector<std::string>& target, const Arg& arg = {});
  // An option whose value must be exactly one of `words`; `target` gets the matching member.
  // The help shows the words and the default.
  template <class T>
  Command& choice(const std::string& name, T& target, std::vector<std::pair<std::string, T>> words,
                  const Arg& arg = {}) {
    std::vector<std::string> names;
    names.reserve(words.size());
    std::size_t fallback = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
      names.push_back(words[i].first);
      if (words[i].second == target) fallback = i;
    }
    return choice_index(
        name, std::move(names), fallback,
        [&target, words = std::move(words)](std::size_t i) { target = words[i].second; }, arg);
  }

  // A subcommand; the listing of the help keeps the order of declaration.
  Command subcommand(const std::string& name, const std::string& about = {});
  // After a successful parse: whether this command was named on the command line.
  bool chosen() const;

 private:
  Command& choice_index(const std::string& name, std::vector<std::string> words,
                        std::size_t fallback, std::function<void(std::size_t)> set, const Arg& arg);
  // Runs one declaration step, keeping the first failure instead of throwing.
  Command& declare(const std::function<void(CLI::App&)>& step);

  CLI::App* app_;       // null after a failed subcommand declaration
  ParserState* state_;  // the parser's first declaration failure, its trailing lists
};

class Parser {
 public:
  explicit Parser(const std::string& program, const std::string& about = {});
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  Command& root() { return root_; }
  // Adds `-V`, `--version`, which prints "{program} {text}" on standard output, status 0.
  void version(const std::string& text);

  // Parses the arguments that follow the program name. Returns nothing when a command is to
  // run, or the exit status when parsing ends the run (help: 0; usage error or no arguments: 2).
  std::optional<int> parse(std::span<const std::string> args, std::ostream& out,
                           std::ostream& err) noexcept;
  std::optional<int> parse(int argc, const char* const* argv, std::ostream& out,
                           std::ostream& err) noexcept;

 private:
  std::unique_ptr<CLI::App> app_;
  std::unique_ptr<ParserState> state_;
  Command root_;
  CLI::App* help_ = nullptr;
  std::vector<std::string> help_topics_;
};

// What a program's main does around its body: the arguments after the program's name as texts
// to `body`, with the standard streams; an exception as an "error: {}" line on standard error
// and status 1; a status 0 whose output did not reach standard output (a full disk, a closed
// pipe) as a failure.
using ProgramBody =
    std::function<int(std::span<const std::string> args, std::ostream& out, std::ostream& err)>;
int program_main(int argc, const char* const* argv, const ProgramBody& body);

}  // namespace support::cli
