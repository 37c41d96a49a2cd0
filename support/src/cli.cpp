#include "support/cli.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <exception>

#include "support/utf8.hpp"

namespace support::cli {

namespace {

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

CLI::Validator non_empty_validator() {
  return CLI::Validator(
      [](std::string& value) {
        return value.empty() ? std::string("value must not be empty") : "";
      },
      "", "NON_EMPTY");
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
  if (!arg.any_bytes) opt->check(utf8_validator());
  if (arg.non_empty) opt->check(non_empty_validator());
}

// The command that the parser had reached: the deepest subcommand named so far.
const CLI::App* reached(const CLI::App& root, std::string& path) {
  const CLI::App* app = &root;
  path = root.get_name();
  for (;;) {
    auto subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.front();
    path += " " + app->get_name();
  }
}

std::string usage_of(const CLI::App& app, const std::string& path) {
  auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter());
  if (!formatter) return "Usage: " + path + "\n";
  return formatter->make_usage(&app, path);
}

std::string help_of(const CLI::App& app, const std::string& path) {
  return app.get_formatter()->make_help(&app, path, CLI::AppFormatMode::Normal);
}

int usage_error(const CLI::App& root, std::string message, std::ostream& err) {
  std::string path;
  const CLI::App* app = reached(root, path);
  // CLI11 checks required arguments before it complains about unexpected ones; an unknown
  // word is the better report.
  auto extra = app->remaining();
  if (!extra.empty() && message.find("required") != std::string::npos) {
    message = "unexpected argument '" + extra.front() + "'";
  }
  // An unknown word may be any bytes; the report stays text.
  err << "error: " << utf8::decode_lossy(message) << "\n\n" << usage_of(*app, path);
  err << "\nFor more information, try '--help'.\n";
  return 2;
}

// "--name=" is split into "--name" and an empty value, so that the option takes the empty
// value instead of the next argument. Nothing after a bare "--" is touched.
std::vector<std::string> split_empty_values(std::span<const std::string> args) {
  std::vector<std::string> out;
  out.reserve(args.size() + 1);
  bool options_end = false;
  for (const auto& arg : args) {
    if (!options_end && arg == "--") options_end = true;
    if (!options_end && arg.size() > 3 && arg.starts_with("--") &&
        arg.find('=') == arg.size() - 1) {
      out.push_back(arg.substr(0, arg.size() - 1));
      out.emplace_back();
      continue;
    }
    out.push_back(arg);
  }
  return out;
}

}  // namespace

Command& Command::declare(const std::function<void(CLI::App&)>& step) {
  if (app_ == nullptr) return *this;
  try {
    step(*app_);
  } catch (const std::exception& e) {
    if (failure_->empty()) *failure_ = e.what();
  } catch (...) {
    if (failure_->empty()) *failure_ = "unknown failure";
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

Command& Command::positional(const std::string& name, std::string& target, const Arg& arg) {
  return declare([&](CLI::App& app) {
    auto* opt = app.add_option(name, target, arg.help);
    apply(opt, arg);
    // The usage line names a positional already; a value name equal to it is not repeated.
    if (arg.value_name.empty() || arg.value_name == name) opt->type_name("");
  });
}

Command& Command::choice_index(const std::string& name, std::vector<std::string> words,
                               std::size_t fallback, std::function<void(std::size_t)> set,
                               const Arg& arg) {
  return declare([&](CLI::App& app) {
    auto* opt = app.add_option_function<std::string>(
        name,
        [words, set](const std::string& value) {
          auto it = std::find(words.begin(), words.end(), value);
          if (it != words.end()) set(static_cast<std::size_t>(it - words.begin()));
        },
        arg.help);
    opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    apply(opt, arg);
    opt->check(CLI::IsMember(words));
    if (fallback < words.size()) opt->default_str(words[fallback]);
  });
}

Command Command::subcommand(const std::string& name, const std::string& about) {
  CLI::App* sub = nullptr;
  declare([&](CLI::App& app) { sub = app.add_subcommand(name, about); });
  return Command(sub, failure_);
}

bool Command::chosen() const {
  return app_ != nullptr && app_->parsed();
}

Parser::Parser(const std::string& program, const std::string& about)
    : app_(std::make_unique<CLI::App>(about, program)), root_(app_.get(), &failure_) {}

Parser::~Parser() = default;

void Parser::version(const std::string& text) {
  try {
    app_->set_version_flag("-V,--version", app_->get_name() + " " + text, "Print version");
  } catch (const std::exception& e) {
    if (failure_.empty()) failure_ = e.what();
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
    if (!failure_.empty()) {
      err << "error: the command line is declared wrongly: " << failure_ << "\n";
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
    std::vector<std::string> reversed = split_empty_values(args);
    std::reverse(reversed.begin(), reversed.end());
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
    return std::nullopt;
  } catch (const std::exception& e) {
    err << "error: " << e.what() << "\n";
    return 2;
  } catch (...) {
    err << "error: the command line could not be parsed\n";
    return 2;
  }
}

}  // namespace support::cli
