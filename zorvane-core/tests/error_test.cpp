// The error kinds' texts; their hints and exit codes are checked where the entry point reports
// them.
#include "zorvane-core/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using zorvane_core::error::ZorvaneError;

TEST(ZorvaneError, BudgetShowsTwoDecimalsWithTheSignAfterTheDollar) {
  const std::pair<double, const char*> cases[] = {
      {3, "budget exhausted: $3.00 remaining"},
      {2.5, "budget exhausted: $2.50 remaining"},
      {0.125, "budget exhausted: $0.12 remaining"},  // the exact binary value, to nearest even
      {1.005, "budget exhausted: $1.00 remaining"},  // 1.00499999...
      {2.675, "budget exhausted: $2.67 remaining"},
      {-1.5, "budget exhausted: $-1.50 remaining"},
      {1234567.891, "budget exhausted: $1234567.89 remaining"},
      {1e21, "budget exhausted: $1000000000000000000000.00 remaining"},  // never exponential
  };
  for (const auto& [amount, text] : cases) {
    EXPECT_EQ(ZorvaneError::budget_exhausted(amount).message(), text) << amount;
  }
}

TEST(ZorvaneError, InvalidStateTransitionFillsAgentStateAndActionInOrder) {
  auto error = ZorvaneError::invalid_state_transition("a1", "stopped", "pause");
  EXPECT_EQ(error.message(), "invalid state transition: agent 'a1' is stopped, cannot pause");
}

// A lower module's error, by its message.
struct LowerError {
  std::string detail;
  std::string message() const { return "json error: " + detail; }
};

TEST(ZorvaneError, PlainMessagesKeepTheTextAsItIs) {
  auto lower = zorvane_core::error::plain(LowerError{"expected value at line 1 column 1"});
  EXPECT_EQ(lower.kind, ZorvaneError::Kind::Message);
  EXPECT_EQ(lower.message(), "json error: expected value at line 1 column 1");
  // Braces are not a template here.
  EXPECT_EQ(zorvane_core::error::plain("{} {0} 100%").message(), "{} {0} 100%");
  EXPECT_EQ(zorvane_core::error::plain("").message(), "");
}

}  // namespace
