/*
 * Draws a spinner into a string stream and checks the exact bytes: turn() blocks and redraws one
 * line until stop() is called, here from a second thread, then erases that line. A stop that comes
 * first, or a null terminal, makes turn() return without drawing.
 */
#include "zvpkg-cli/spinner.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace zvpkg::spinner {
namespace {

TEST(Spinner, TurnsUntilStoppedThenErasesItsLine) {
  std::ostringstream terminal;
  Spinner spinner("Downloading a.b.c@1...", &terminal);
  std::jthread head([&] {
    // Stops halfway between two ticks, at 3.5 of them, so a small delay doesn't change the count:
    // frames at 0, 1, 2 and 3 ticks make four. The limits of 3 and 6 leave room for a slow
    // machine.
    std::this_thread::sleep_for(kTick * 3 + kTick / 2);
    spinner.stop();
  });
  spinner.turn();
  const std::string drawn = terminal.str();
  EXPECT_TRUE(drawn.starts_with("\r\x1b[2K⠋ Downloading a.b.c@1...\r\x1b[2K⠙ Downloading"))
      << drawn;
  EXPECT_TRUE(drawn.ends_with("...\r\x1b[2K")) << drawn;
  std::size_t frames = 0;
  // Each frame repeats the label once, so counting the word counts the frames. The step past each
  // match keeps find from returning the same one again.
  for (std::size_t at = 0; (at = drawn.find("Downloading", at)) != std::string::npos; ++at)
    ++frames;
  EXPECT_GE(frames, 3u);
  EXPECT_LE(frames, 6u) << "one frame per 80 ms";
}

TEST(Spinner, DrawsNothingWhenStoppedFirstOrWithoutATerminal) {
  std::ostringstream terminal;
  Spinner early("x", &terminal);
  early.stop();
  early.turn();
  EXPECT_EQ(terminal.str(), "");
  Spinner none("x", nullptr);
  none.turn();  // returns at once, not stopped
}

}  // namespace
}  // namespace zvpkg::spinner
