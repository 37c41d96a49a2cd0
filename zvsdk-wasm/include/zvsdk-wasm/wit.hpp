// The guest interface description handed to agent authors, in the WIT language.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zvsdk_wasm::wit {

// One operation of an interface.
struct WitOperation {
  std::string_view idl_name;              // lower camel case, shown after "IDL: "
  std::string_view wit_name;              // the WIT function name, kebab case
  std::string_view intent;                // "agent:..." or "ledger:...", shown after "Intent: "
  std::string_view input_type;            // not rendered: every function takes a string
  std::string_view param_name;            // the function's single parameter
  std::string_view output_type;           // not rendered: every function returns a string
  std::optional<std::string_view> proof;  // "ledger:...", shown after "Proof: " when present
};

// The operations of agent-task and agent-ledger, in the order of their functions.
std::span<const WitOperation> agent_task_operations();
std::span<const WitOperation> agent_ledger_operations();

// "interface <name> {", two lines per operation (doc comment, function), "}".
std::string render_interface(std::string_view name, std::span<const WitOperation> operations);

std::string render_agent_task_wit();
std::string render_agent_ledger_wit();
// The package file: the package line, both interfaces and the agent-guest world.
std::string render_guest_wit();

}  // namespace zvsdk_wasm::wit
