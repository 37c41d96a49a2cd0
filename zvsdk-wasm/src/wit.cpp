/*
 * Renders the guest interfaces as WIT text from two constant tables. Each table row becomes a doc
 * comment and a function line in render_interface, and the package text joins both interfaces with
 * a fixed world block. That block repeats the interface names passed to render_interface, so a
 * rename has to change both places.
 */
#include "zvsdk-wasm/wit.hpp"

#include <array>

#include <fmt/format.h>

namespace zvsdk_wasm::wit {

namespace {

constexpr std::array<WitOperation, 2> kAgentTask{{
    {"proposeContract", "propose-contract", "agent:ProposeContract", "ContractData", "data",
     "Outcome", std::nullopt},
    {"executePayment", "execute-payment", "agent:ExecutePayment", "PaymentRequest", "payment",
     "Receipt", "ledger:tx"},
}};

constexpr std::array<WitOperation, 3> kAgentLedger{{
    {"queryCosts", "query-costs", "ledger:QueryCosts", "CostQuery", "query", "CostReport",
     std::nullopt},
    {"settleContract", "settle-contract", "ledger:SettleContract", "SettlementRequest",
     "settlement", "RevenueEvent", "ledger:tx"},
    {"issuePenalty", "issue-penalty", "ledger:IssuePenalty", "PenaltyRequest", "penalty",
     "PenaltyEvent", "ledger:QualityReview"},
}};

}  // namespace

// The span points into a table with static storage, so it stays valid for the whole program.
std::span<const WitOperation> agent_task_operations() {
  return kAgentTask;
}
std::span<const WitOperation> agent_ledger_operations() {
  return kAgentLedger;
}

std::string render_interface(std::string_view name, std::span<const WitOperation> operations) {
  // A doubled brace is fmt's escape for a single literal one.
  std::string text = fmt::format("interface {} {{\n", name);
  for (const WitOperation& op : operations) {
    text += fmt::format("    /// IDL: {}  Intent: {}", op.idl_name, op.intent);
    if (op.proof) text += fmt::format("  Proof: {}", *op.proof);
    // The line break comes first here, so that an optional proof still lands on the doc comment's
    // line.
    text += fmt::format("\n    {}: func({}: string) -> string;\n", op.wit_name, op.param_name);
  }
  text += "}\n";
  return text;
}

std::string render_agent_task_wit() {
  return render_interface("agent-task", kAgentTask);
}

std::string render_agent_ledger_wit() {
  return render_interface("agent-ledger", kAgentLedger);
}

std::string render_guest_wit() {
  std::string text = "package zorvane:agent;\n\n";
  text += render_agent_task_wit();
  text += "\n";
  text += render_agent_ledger_wit();
  text += "\n";
  text +=
      "world agent-guest {\n"
      "    export agent-task;\n"
      "    export agent-ledger;\n"
      "}\n";
  return text;
}

}  // namespace zvsdk_wasm::wit
