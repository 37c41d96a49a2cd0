/*
 * Draws an animated status line on a terminal: turn loops on one thread until another calls stop.
 */
#include "zvpkg-cli/spinner.hpp"

#include <array>
#include <string_view>

namespace zvpkg::spinner {

namespace {
constexpr std::array<std::string_view, 10> kFrames = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                      "⠴", "⠦", "⠧", "⠇", "⠏"};
// Back to the start of the line, and the line erased.
constexpr std::string_view kErase = "\r\x1b[2K";
}  // namespace

Spinner::Spinner(std::string message, std::ostream* terminal)
    : message_(std::move(message)), terminal_(terminal) {}

void Spinner::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  stopped_changed_.notify_all();
}

void Spinner::turn() {
  if (terminal_ == nullptr) return;
  std::unique_lock lock(mutex_);
  // Stopped before the first frame: nothing is written, not even the erase sequence.
  if (stopped_) return;
  for (std::size_t frame = 0; !stopped_; frame = (frame + 1) % kFrames.size()) {
    *terminal_ << kErase << kFrames[frame] << ' ' << message_ << std::flush;
    // Waits one tick but ends early when stop signals; the wait releases the mutex, which lets
    // stop take it.
    stopped_changed_.wait_for(lock, kTick, [this] { return stopped_; });
  }
  *terminal_ << kErase << std::flush;
}

}  // namespace zvpkg::spinner
