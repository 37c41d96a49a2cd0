#include "support/cli.hpp"
#include "zvaudit/app.hpp"
#include "zvaudit/run.hpp"

int main(int argc, char** argv) {
  // First, so that the agent starts with what this process was handed, unchanged.
  zvaudit::run::keep_start_state();
  return support::cli::program_main(argc, argv, zvaudit::app::main);
}
