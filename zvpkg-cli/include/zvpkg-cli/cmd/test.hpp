// Arguments of `zvpkg test`.
#pragma once

#include <filesystem>
#include <optional>

namespace zvpkg::cmd::test {

struct TestArgs {
  std::filesystem::path file;  // as typed, any bytes, never empty
  std::optional<std::filesystem::path> contract;
  bool operator==(const TestArgs&) const = default;
};

}  // namespace zvpkg::cmd::test
