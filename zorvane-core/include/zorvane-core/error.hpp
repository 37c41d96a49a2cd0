// The one error that reaches the entry point of zvpkg: eight kinds that name failures of the
// agent runtime, some with an operator hint, and the plain message that carries every failure
// zvpkg raises itself.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane_core::error {

struct ZorvaneError {
  enum class Kind {
    AgentServiceNotRunning,  // "agent service not running: {}"
    PermissionDenied,        // "permission denied: {}"
    AgentNotFound,           // "agent not found: {}"
    InvalidStateTransition,  // "invalid state transition: agent '{}' is {}, cannot {}"
    DelegationExpired,       // "delegation expired for agent '{}'"
    BudgetExhausted,         // "budget exhausted: ${:.2} remaining"
    PolicyViolation,         // "VARDS violation: {}"
    DBus,                    // "D-Bus error: {}"
    Message,                 // the text as it is
  };
  Kind kind = Kind::Message;
  // The one text of its kind: for InvalidStateTransition the agent, for DBus the message of the
  // D-Bus client's error; unused by BudgetExhausted.
  std::string text;
  std::string state;   // InvalidStateTransition
  std::string action;  // InvalidStateTransition
  double amount = 0;   // BudgetExhausted

  static ZorvaneError invalid_state_transition(std::string agent, std::string state,
                                               std::string action);
  static ZorvaneError budget_exhausted(double amount);

  // The kind's template filled with its values.
  std::string message() const;
  // The operator hint of the four kinds that have one.
  std::optional<std::string_view> hint() const;
  // 1, 2 or 3, by kind.
  int exit_code() const;
};

// A failure of zvpkg itself: the text, nothing added.
ZorvaneError plain(std::string text);

// A lower module's error becomes a plain message with its text unchanged; its kind is not kept.
template <class E>
requires requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
}
ZorvaneError plain(const E& lower) {
  return plain(std::string(lower.message()));
}

}  // namespace zorvane_core::error
