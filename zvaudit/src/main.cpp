/*
 * Passes the process arguments to `app::main` through the shared entry function.
 */
#include "support/cli.hpp"
#include "zvaudit/app.hpp"

int main(int argc, char** argv) {
  return support::cli::program_main(argc, argv, zvaudit::app::main);
}
