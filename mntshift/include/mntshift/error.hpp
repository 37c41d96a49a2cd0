#pragma once

#include <string>
#include <string_view>

namespace mntshift {

// One failure of the program. Each kind has its own message template and a fixed line number that
// the error line reports; `errnum` is the system error of the failing call (0 when none failed).
struct MountError {
  enum class Kind {
    Usage,                     // unknown option, missing argument, --delegate
    DuplicateOptions,          // the copy of the option string could not be made
    ArgumentCountWithoutType,  // two operands expected
    ArgumentCountWithType,     // one operand expected
    OptionsWithoutType,
    ExclusiveWithoutType,
    TypeWithDetachedOrTree,
    SharingGroupNotExclusive,
    NoModeRequested,
    OpenTarget,
    FsOpen,
    OptionWithoutValue,
    OpenUserNamespace,
    FsConfig,
    Create,
    FsMount,
    OpenTree,
    MountSetattr,
    MoveMount,
  };
  Kind kind;
  int errnum = 0;
  std::string detail;  // the value the message names: option string, count, path, prefix

  std::string message() const;
  int line() const;
};

// The program's error line: "%m | %s: %d: %s: %s\n" with the text of `errnum`, the source name,
// the line, the function and the message. The message is used by its length and may hold any byte.
std::string error_line(int errnum, int line, std::string_view function, std::string_view message);

// The error line of a failure of `main`.
std::string error_line(const MountError& error);

}  // namespace mntshift
