#include "zvsdk-wasm/wit.hpp"

#include <array>

#include <gtest/gtest.h>

namespace {

using zvsdk_wasm::wit::WitOperation;

// The doc comment carries the proof only when the operation has one, and the input and output
// type names never reach the text.
TEST(WitRender, ProofOnlyWhenPresentAndTypesNotRendered) {
  constexpr std::array<WitOperation, 2> ops{{
      {"doIt", "do-it", "agent:DoIt", "InType", "arg", "OutType", std::nullopt},
      {"prove", "prove", "ledger:Prove", "ProofIn", "p", "ProofOut", "ledger:x"},
  }};
  EXPECT_EQ(zvsdk_wasm::wit::render_interface("demo", ops),
            "interface demo {\n"
            "    /// IDL: doIt  Intent: agent:DoIt\n"
            "    do-it: func(arg: string) -> string;\n"
            "    /// IDL: prove  Intent: ledger:Prove  Proof: ledger:x\n"
            "    prove: func(p: string) -> string;\n"
            "}\n");
}

}  // namespace
