/*
 * Gives an error its user-facing text: I/O and JSON errors get a prefix, plain messages stand as
 * they are.
 */
#include "zvaudit/error.hpp"

#include <fmt/format.h>

namespace zvaudit::error {

std::string AuditError::message() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("io error: {}", text);
    case Kind::Json:
      return fmt::format("json error: {}", text);
    case Kind::Message:
      return text;
  }
  return text;
}

}  // namespace zvaudit::error
