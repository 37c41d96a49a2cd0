// A one-line terminal spinner: a turning glyph and a message, redrawn every 80 ms on the thread
// that owns the terminal while the work it waits for runs elsewhere, and erased once stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>

namespace zvpkg::spinner {

inline constexpr std::chrono::milliseconds kTick{80};

class Spinner {
 public:
  // Draws on `terminal`; nothing when it is null (standard error is not a terminal).
  Spinner(std::string message, std::ostream* terminal);
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  // Ends the turning (the awaited response head has arrived, or the work has ended). Safe from
  // any thread, more than once; it draws nothing itself.
  void stop();
  // Draws a frame every 80 ms until stopped, then erases the line. Returns at once without a
  // terminal, and draws nothing when stopped before it began.
  void turn();

 private:
  std::string message_;
  std::ostream* terminal_;
  std::mutex mutex_;
  std::condition_variable stopped_changed_;
  bool stopped_ = false;
};

}  // namespace zvpkg::spinner
