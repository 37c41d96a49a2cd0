#include "zvpkg-cli/cmd/test_run.hpp"

namespace zvpkg::cmd::test_run {

Result run_test(const test::TestArgs&, Console&) {
  return std::unexpected(not_built("test"));
}

}  // namespace zvpkg::cmd::test_run
