#include <iostream>
#include <string>
#include <vector>

#include "zvaudit/app.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  try {
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  } catch (...) {
    std::cerr << "error: out of memory\n";
    return 1;
  }
  int status = zvaudit::app::main(args, std::cout, std::cerr);
  // A result that never reached standard output (a full disk, a closed pipe) is no success.
  if (!std::cout.flush() && status == 0) {
    std::cerr << "error: cannot write to standard output\n";
    return 1;
  }
  return status;
}
