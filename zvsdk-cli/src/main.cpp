/*
 * Hands the arguments and the application's main to a shared wrapper, whose result becomes the
 * exit status.
 */
#include "support/cli.hpp"
#include "zvsdk-cli/app.hpp"

int main(int argc, char** argv) {
  return support::cli::program_main(argc, argv, zvsdk_cli::app::main);
}
