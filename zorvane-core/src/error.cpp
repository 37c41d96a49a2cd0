/*
 * Builds the command-line errors and turns each into three things for the user: a message, an
 * optional hint on what to do next, and a process exit code. The three methods switch on the kind
 * alone and read no shared state, so they can be called in any order. A new kind needs a case in
 * each of them. The factories fill just the fields that their kind's message reads.
 */
#include "zorvane-core/error.hpp"

#include <fmt/format.h>

#include <utility>

namespace zorvane_core::error {

// The agent goes into `text`, the field that message() prints first; state and action have fields
// of their own.
ZorvaneError ZorvaneError::invalid_state_transition(std::string agent, std::string state,
                                                    std::string action) {
  return {.kind = Kind::InvalidStateTransition,
          .text = std::move(agent),
          .state = std::move(state),
          .action = std::move(action)};
}

ZorvaneError ZorvaneError::budget_exhausted(double amount) {
  return {.kind = Kind::BudgetExhausted, .amount = amount};
}

std::string ZorvaneError::message() const {
  switch (kind) {
    case Kind::AgentServiceNotRunning:
      return fmt::format("agent service not running: {}", text);
    case Kind::PermissionDenied:
      return fmt::format("permission denied: {}", text);
    case Kind::AgentNotFound:
      return fmt::format("agent not found: {}", text);
    case Kind::InvalidStateTransition:
      return fmt::format("invalid state transition: agent '{}' is {}, cannot {}", text, state,
                         action);
    case Kind::DelegationExpired:
      return fmt::format("delegation expired for agent '{}'", text);
    case Kind::BudgetExhausted:
      // Fixed notation, two decimals, a minus sign after the dollar.
      return fmt::format("budget exhausted: ${:.2f} remaining", amount);
    case Kind::PolicyViolation:
      return fmt::format("VARDS violation: {}", text);
    case Kind::DBus:
      return fmt::format("D-Bus error: {}", text);
    case Kind::Message:
      return text;
  }
  // Reached only when `kind` holds a value outside the enumerators, since every case above
  // returns.
  return text;
}

std::optional<std::string_view> ZorvaneError::hint() const {
  switch (kind) {
    case Kind::AgentServiceNotRunning:
      return "Start with: systemctl start kqm-agent-mgr";
    case Kind::PermissionDenied:
      return "Run with sudo or add user to 'zorvane' group";
    case Kind::AgentNotFound:
      return "Run: zorvane agent list";
    case Kind::PolicyViolation:
      return "Consider splitting the squad or reassigning agents";
    case Kind::InvalidStateTransition:
    case Kind::DelegationExpired:
    case Kind::BudgetExhausted:
    case Kind::DBus:
    case Kind::Message:
      return std::nullopt;
  }
  return std::nullopt;
}

// Exit code 2 means that the agent service or D-Bus failed, 3 a refusal by permission or policy,
// and 1 everything else.
int ZorvaneError::exit_code() const {
  switch (kind) {
    case Kind::AgentServiceNotRunning:
    case Kind::DBus:
      return 2;
    case Kind::PermissionDenied:
    case Kind::PolicyViolation:
      return 3;
    case Kind::AgentNotFound:
    case Kind::InvalidStateTransition:
    case Kind::DelegationExpired:
    case Kind::BudgetExhausted:
    case Kind::Message:
      return 1;
  }
  return 1;
}

ZorvaneError plain(std::string text) {
  return {.kind = ZorvaneError::Kind::Message, .text = std::move(text)};
}

}  // namespace zorvane_core::error
