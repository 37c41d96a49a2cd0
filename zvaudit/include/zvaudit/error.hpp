// The one error of the audit tool: every fallible operation returns it, and the command line
// prints its text behind "error: ".
#pragma once

#include <string>

#include "support/files.hpp"

namespace zvaudit::error {

struct AuditError {
  enum class Kind {
    Io,       // "io error: {}" with the system's message
    Json,     // "json error: {}" with the JSON reader's or writer's message
    Message,  // "{}": the text alone
  };
  Kind kind = Kind::Message;
  std::string text;

  static AuditError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static AuditError io(const support::files::IoError& e) { return {Kind::Io, e.text}; }
  static AuditError json(std::string text) { return {Kind::Json, std::move(text)}; }
  static AuditError plain(std::string text) { return {Kind::Message, std::move(text)}; }

  std::string message() const;
};

}  // namespace zvaudit::error
