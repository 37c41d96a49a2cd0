// The flow of test: offline validation of one archive.
#pragma once

#include "zvpkg-cli/cmd/test.hpp"
#include "zvpkg-cli/flow.hpp"

namespace zvpkg::cmd::test_run {

Result run_test(const test::TestArgs& args, Console& console);

}  // namespace zvpkg::cmd::test_run
