#include "support/cli.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <exception>
#include <iostream>

#include "support/utf8.hpp"

namespace support::cli {

struct ParserState {
  std::string failure;  // the first declaration failure
  // The targets of trailing lists, set again after parsing from the words as given.
  std::vector<std::vector<std::string>*> trailing;
};

namespace {

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

CLI::Validator non_empty_validator() {
  // CLI11 reads an empty string from a validator as acceptance and anything else as the error
  // message.
  return CLI::Validator(
      [](std::string& value) {
        return value.empty() ? std::string("value must not be empty") : "";
      },
      "", "NON_EMPTY");
}

// Decimal digits only: no sign, no blanks, no other base.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large is refused, not wrapped: 18446744073709551616, one above the maximum, sets
  // ec to result_out_of_range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

CLI::Validator whole_number_validator() {
  return CLI::Validator(
      [](std::string& value) {
        return whole_number(value)
                   ? std::string()
                   : "value must be a whole number from 0 to " + std::to_string(UINT64_MAX);
      },
      "", "WHOLE_NUMBER");
}

CLI::Validator utf8_validator() {
  return CLI::Validator(
      [](std::string& value) {
        return utf8::valid(value) ? std::string() : "value is not valid UTF-8";
      },
      "", "UTF8");
}

void apply(CLI::Option* opt, const Arg& arg) {
  if (!arg.value_name.empty()) opt->type_name(arg.value_name);
  if (arg.required) opt->required();
  // Text is checked as UTF-8 unless the declaration accepts any bytes, so most targets hold valid
  // text once parsing succeeds.
  if (!arg.any_bytes) opt->check(utf8_validator());
  if (arg.non_empty) opt->check(non_empty_validator());
}

// The command that the parser had reached: the deepest subcommand named so far.
const CLI::App* reached(const CLI::App& root, std::string& path) {
  const CLI::App* app = &root;
  path = root.get_name();
  for (;;) {
    // Without a filter, get_subcommands gives only the subcommands met in the parse, not all
    // declared ones. For "prog remote add" the path grows from "prog" to "prog remote" to "prog
    // remote add".
    auto subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.front();
    path += " " + app->get_name();
  }
}

std::string usage_of(const CLI::App& app, const std::string& path) {
  // make_usage belongs to CLI::Formatter, not to its base class, so a formatter of another type
  // gets the bare usage line.
  auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter());
  if (!formatter) return "Usage: " + path + "\n";
  return formatter->make_usage(&app, path);
}

std::string help_of(const CLI::App& app, const std::string& path) {
  return app.get_formatter()->make_help(&app, path, CLI::AppFormatMode::Normal);
}

// The message and the usage line of `app`, on standard error; status 2.
int usage_error_of(const CLI::App& app, const std::string& path, const std::string& message,
                   std::ostream& err) {
  // An unknown word may be any bytes; the report stays text.
  err << "error: " << utf8::decode_lossy(message) << "\n\n" << usage_of(app, path);
  err << "\nFor more information, try '--help'.\n";
  return 2;
}

int usage_error(const CLI::App& root, std::string message, std::ostream& err) {
  std::string path;
  const CLI::App* app = reached(root, path);
  // CLI11 checks required arguments before it complains about unexpected ones; an unknown
  // word is the better report; a "--" that ends the options is no word.
  auto extra = app->remaining();
  auto word = std::find_if(extra.begin(), extra.end(), [](const auto& w) { return w != "--"; });
  if (word != extra.end() && message.find("required") != std::string::npos) {
    message = "unexpected argument '" + *word + "'";
  }
  return usage_error_of(*app, path, message, err);
}

// A flag given "=value": CLI11 would take the value as the flag's setting ("--yes=false" for
// off), but a flag takes no value. The words are followed through the subcommands as CLI11
// follows them: options up to a bare "--", the word after an option that takes one as its
// value, and nothing after the first word of a trailing list, which passes through untouched.
// Returns the status of the usage error, or nothing.
std::optional<int> refuse_flag_values(const CLI::App& root, std::span<const std::string> words,
                                      std::ostream& err) {
  const CLI::App* app = &root;
  std::string path = root.get_name();
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") return std::nullopt;
    if (word.size() > 1 && word[0] == '-') {
      // "--name", "--name=value", "-n", "-n=value".
      const bool long_name = word[1] == '-';
      const std::size_t start = long_name ? 2 : 1;
      const std::size_t end = long_name ? std::min(word.find('=', start), word.size())
                                        : std::min<std::size_t>(start + 1, word.size());
      const std::string name = word.substr(0, end);
      const CLI::Option* option = name.size() > start ? app->get_option_no_throw(name) : nullptr;
      if (option == nullptr) continue;
      const bool joined = end < word.size() && word[end] == '=';
      if (option->get_expected_max() == 0) {
        if (!joined) continue;
        return usage_error_of(
            *app, path,
            "unexpected value '" + word.substr(end + 1) + "' for '" + name + "': it takes no value",
            err);
      }
      if (end == word.size()) ++i;  // the next word is its value
      continue;
    }
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : app->get_subcommands({})) {
      if (sub->check_name(word)) next = sub;
    }
    if (next != nullptr) {
      app = next;
      path += " " + next->get_name();
    } else if (app->get_positionals_at_end()) {
      return std::nullopt;  // a trailing list: its words are not this parser's
    }
  }
  return std::nullopt;
}

// The words handed to CLI11, each with the index of the command-line word it comes from.
struct Split {
  std::vector<std::string> words;
  // Parallel to words: "--name=" followed by "x" gives the words "--name", "", "x" and the origins
  // 0, 0, 1.
  std::vector<std::size_t> origin;
};

// "--name=" is split into "--name" and an empty value, so that the option takes the empty
// value instead of the next argument. Nothing after a bare "--" is touched.
Split split_empty_values(std::span<const std::string> args) {
  Split out;
  out.words.reserve(args.size() + 1);
  out.origin.reserve(args.size() + 1);
  bool options_end = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!options_end && arg == "--") options_end = true;
    // The first "=" must also be the last character, so "--name=a=" stays whole; the size test
    // leaves "--=" alone, which has no name.
    if (!options_end && arg.size() > 3 && arg.starts_with("--") &&
        arg.find('=') == arg.size() - 1) {
      out.words.push_back(arg.substr(0, arg.size() - 1));
      out.words.emplace_back();
      out.origin.insert(out.origin.end(), 2, i);
      continue;
    }
    out.words.push_back(arg);
    out.origin.push_back(i);
  }
  return out;
}

// A trailing list holds the last words CLI11 was given; the same words of the command line as
// given replace them, undoing the split of any "--name=" among them.
void restore_trailing(std::vector<std::string>& target, std::span<const std::string> args,
                      const Split& split) {
  if (target.empty() || target.size() > split.words.size()) return;
  const std::size_t first = split.words.size() - target.size();
  // A list that is not exactly the tail of the words cannot be mapped back to the command line and
  // stays as CLI11 left it.
  if (!std::equal(target.begin(), target.end(), split.words.begin() + first)) return;
  // Equal origins mean that the list begins with the empty half of a split word; the whole word
  // would bring in an option name that is not part of the list.
  if (first > 0 && split.origin[first] == split.origin[first - 1]) return;
  // For "run", "cmd", "--x=" the words are "run", "cmd", "--x", "" with origins 0, 1, 2, 2. A
  // target of three words gives first = 1, and the target becomes "cmd", "--x=".
  target.assign(args.begin() + split.origin[first], args.end());
}

}  // namespace

Command& Command::declare(const std::function<void(CLI::App&)>& step) {
  // A subcommand that could not be declared has no app; what is declared on it is skipped, and the
  // failure already recorded is the one reported.
  if (app_ == nullptr) return *this;
  try {
    step(*app_);
  } catch (const std::exception& e) {
    // The first failure is kept, since later ones may only follow from it.
    if (state_->failure.empty()) state_->failure = e.what();
  } catch (...) {
    if (state_->failure.empty()) state_->failure = "unknown failure";
  }
  return *this;
}

Command& Command::value(const std::string& name, std::string& target, const Arg& arg) {
  return declare([&](CLI::App& app) {
    auto* opt = app.add_option(name, target, arg.help);
    opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    apply(opt, arg);
  });
}

Command& Command::optional_value(const std::string& name, std::optional<std::string>& target,
                                 const Arg& arg) {
  return declare([&](CLI::App& app) {
    // The callback runs only when the option is given, so an absent option leaves the target as it
    // was, while an empty value sets it to an empty string.
    auto* opt = app.add_option_function<std::string>(
        name, [&target](const std::string& value) { target = value; }, arg.help);
    opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    apply(opt, arg);
  });
}

Command& Command::repeated(const std::string& name, std::vector<std::string>& target,
                           const Arg& arg) {
  return declare([&](CLI::App& app) {
    auto* opt = app.add_option(name, target, arg.help);
    // Each occurrence takes one value: in "--name a b" the word "b" is not swallowed. TakeAll then
    // gathers the values of all occurrences in the list.
    opt->allow_extra_args(false);
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    apply(opt, arg);
  });
}

Command& Command::flag(const std::string& name, bool& target, const std::string& help) {
  return declare([&](CLI::App& app) {
    auto* opt = app.add_flag(name, target, help);
    opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  });
}

Command& Command::unsigned_value(const std::string& name, std::uint64_t& target, const Arg& arg) {
  return declare([&](CLI::App& app) {
    auto* opt = app.add_option_function<std::string>(
        name,
        [&target](const std::string& value) {
          // CLI11 runs the checks before this callback, so a value that is no whole number has
          // already been refused.
          if (auto number = whole_number(value)) target = *number;
        },
        arg.help);
    opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    apply(opt, arg);
    opt->check(whole_number_validator());
    // The help shows the value that the target holds at declaration, so the default must be
    // assigned before this call.
    opt->default_str(std::to_string(target));
  });
}

Command& Command::positional(const std::string& name, std::string& target, const Arg& arg) {
  return declare([&](CLI::App& app) {
    auto* opt = app.add_option(name, target, arg.help);
    // This comes before the type name is cleared below, as it would otherwise set the value name
    // again.
    apply(opt, arg);
    // The usage line names a positional already; a value name equal to it is not repeated.
    if (arg.value_name.empty() || arg.value_name == name) opt->type_name("");
  });
}

Command& Command::trailing(const std::string& name, std::vector<std::string>& target,
                           const Arg& arg) {
  return declare([&](CLI::App& app) {
    // Once the first positional word is taken, CLI11 takes every later word as positional.
    app.positionals_at_end();
    auto* opt = app.add_option(name, target, arg.help);
    apply(opt, arg);
    if (arg.value_name.empty() || arg.value_name == name) opt->type_name("");
    // Registered last, so that a target whose declaration threw is not restored after parsing.
    state_->trailing.push_back(&target);
  });
}

Command& Command::choice_index(const std::string& name, std::vector<std::string> words,
                               std::size_t fallback, std::function<void(std::size_t)> set,
                               const Arg& arg) {
  return declare([&](CLI::App& app) {
    auto* opt = app.add_option_function<std::string>(
        name,
        [words, set](const std::string& value) {
          // The callback outlives this call and so holds copies of the words and of the setter.
          // With the words "text" and "json", "json" calls set(1).
          auto it = std::find(words.begin(), words.end(), value);
          if (it != words.end()) set(static_cast<std::size_t>(it - words.begin()));
        },
        arg.help);
    opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    apply(opt, arg);
    opt->check(CLI::IsMember(words));
    // The fallback is only shown in the help; set is not called for an absent option, so the
    // caller must hold that default itself.
    if (fallback < words.size()) opt->default_str(words[fallback]);
  });
}

Command Command::subcommand(const std::string& name, const std::string& about) {
  CLI::App* sub = nullptr;
  // When this step fails, sub stays null, and the returned Command ignores declarations and
  // reports that it was not chosen.
  declare([&](CLI::App& app) { sub = app.add_subcommand(name, about); });
  return Command(sub, state_);
}

bool Command::chosen() const {
  return app_ != nullptr && app_->parsed();
}

Parser::Parser(const std::string& program, const std::string& about)
    : app_(std::make_unique<CLI::App>(about, program)),
      state_(std::make_unique<ParserState>()),
      root_(app_.get(), state_.get()) {}

// Defined here, where ParserState is complete, as the deletion through unique_ptr requires.
Parser::~Parser() = default;

void Parser::version(const std::string& text) {
  try {
    app_->set_version_flag("-V,--version", app_->get_name() + " " + text, "Print version");
  } catch (const std::exception& e) {
    if (state_->failure.empty()) state_->failure = e.what();
  }
}

std::optional<int> Parser::parse(int argc, const char* const* argv, std::ostream& out,
                                 std::ostream& err) noexcept {
  try {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return parse(args, out, err);
  } catch (...) {
    err << "error: cannot read the command line\n";
    return 2;
  }
}

std::optional<int> Parser::parse(std::span<const std::string> args, std::ostream& out,
                                 std::ostream& err) noexcept {
  try {
    if (!state_->failure.empty()) {
      err << "error: the command line is declared wrongly: " << state_->failure << "\n";
      return 2;
    }
    CLI::App& root = *app_;
    const bool has_subcommands = !root.get_subcommands({}).empty();
    if (has_subcommands && help_ == nullptr) {
      root.require_subcommand(1);
      help_ = root.add_subcommand("help", std::string(kHelpAbout));
      help_->add_option("COMMAND", help_topics_, "The subcommand whose help to print")
          ->check(utf8_validator());
    }
    if (args.empty()) {
      err << help_of(root, root.get_name());
      return 2;
    }
    if (auto refused = refuse_flag_values(root, args, err)) return refused;
    const Split split = split_empty_values(args);
    std::vector<std::string> reversed(split.words.rbegin(), split.words.rend());
    try {
      root.parse(reversed);
    } catch (const CLI::CallForHelp&) {
      out << root.help();
      return 0;
    } catch (const CLI::CallForAllHelp&) {
      out << root.help("", CLI::AppFormatMode::All);
      return 0;
    } catch (const CLI::CallForVersion& e) {
      out << e.what() << "\n";
      return 0;
    } catch (const CLI::ParseError& e) {
      return usage_error(root, std::string(e.what()), err);
    }
    if (help_ != nullptr && help_->parsed()) {
      const CLI::App* topic = &root;
      std::string path = root.get_name();
      for (const auto& word : help_topics_) {
        const CLI::App* next = nullptr;
        for (const CLI::App* sub : topic->get_subcommands({})) {
          if (sub->get_name() == word) next = sub;
        }
        if (next == nullptr) {
          err << "error: unrecognized subcommand '" << word << "'\n\n"
              << usage_of(*help_, root.get_name() + " help");
          err << "\nFor more information, try '--help'.\n";
          return 2;
        }
        if (topic != &root) path += " " + topic->get_name();
        topic = next;
      }
      out << help_of(*topic, topic == &root ? path : path + " " + topic->get_name());
      return 0;
    }
    for (std::vector<std::string>* target : state_->trailing)
      restore_trailing(*target, args, split);
    return std::nullopt;
  } catch (const std::exception& e) {
    err << "error: " << e.what() << "\n";
    return 2;
  } catch (...) {
    err << "error: the command line could not be parsed\n";
    return 2;
  }
}

int program_main(int argc, const char* const* argv, const ProgramBody& body) {
  int status = 1;
  try {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    status = body(args, std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  } catch (...) {
    std::cerr << "error: unexpected failure\n";
    return 1;
  }
  // Buffered output may fail only when it is flushed, on a full disk for instance. That turns
  // success into 1, while a failure status from the body is kept.
  if (!std::cout.flush() && status == 0) {
    std::cerr << "error: cannot write to standard output\n";
    return 1;
  }
  return status;
}

}  // namespace support::cli
