// The streams and the runtime that a flow runs with, captured for a test.
#pragma once

#include <memory>
#include <sstream>
#include <stdexcept>

#include "zvpkg-cli/flow.hpp"
#include "zvpkg-cli/runtime.hpp"

namespace zvpkg_test {

struct FlowConsole {
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  zvpkg::Console console{in, out, err};
  std::unique_ptr<zvpkg::runtime::Runtime> runtime = start();

 private:
  static std::unique_ptr<zvpkg::runtime::Runtime> start() {
    auto started = zvpkg::runtime::Runtime::start();
    if (!started) throw std::runtime_error(started.error());
    return std::move(*started);
  }
};

}  // namespace zvpkg_test
