#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "zvpkg-cli/app.hpp"
#include "zvpkg-cli/runtime.hpp"

int main(int argc, char** argv) {
  auto runtime = zvpkg::runtime::Runtime::start();
  if (!runtime) return zvpkg::app::runtime_failure(runtime.error(), std::cerr);

  zvpkg::app::Ended ended;
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    zvpkg::Console console{std::cin,
                           std::cout,
                           std::cerr,
                           ::isatty(STDOUT_FILENO) == 1,
                           ::isatty(STDERR_FILENO) == 1,
                           STDIN_FILENO};
    ended = zvpkg::app::main_body(args, console, **runtime);
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    ended = {.status = 1, .at_once = true};
  }
  if (ended.at_once) {
    // The runtime's threads may still be at work: end here, after flushing what was printed,
    // without running destructors under them.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(ended.status);
  }
  return ended.status;  // the runtime stops and joins its workers first
}
