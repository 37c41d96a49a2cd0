#include "support/in_order.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace support::in_order {

unsigned helper_count(unsigned most) {
  const unsigned processors = std::max(std::thread::hardware_concurrency(), 1u);
  return std::min(most, processors - 1);
}

struct Window::Shared {
  std::function<void(std::size_t, unsigned)> work;
  std::mutex mutex;
  std::condition_variable given;  // a job to start, or the end
  std::condition_variable done;   // the oldest job is done
  std::size_t size;
  std::size_t given_count = 0;    // jobs given so far
  std::size_t started_count = 0;  // jobs started so far, each job after the one before
  std::vector<char> finished;     // by slot
  unsigned idle = 0;              // helpers waiting for a job
  bool stopping = false;
  std::vector<std::thread> helpers;

  void run(unsigned worker) {
    std::unique_lock lock(mutex);
    for (;;) {
      while (!stopping && started_count == given_count) {
        ++idle;
        given.wait(lock);
        --idle;
      }
      if (stopping) return;
      const std::size_t slot = started_count++ % size;
      lock.unlock();
      work(slot, worker);
      lock.lock();
      finished[slot] = 1;
      done.notify_one();
    }
  }
};

Window::Window(unsigned helpers, std::size_t size, std::function<void(std::size_t, unsigned)> work)
    : size_(std::max<std::size_t>(size, 1)), shared_(std::make_unique<Shared>()) {
  shared_->work = std::move(work);
  shared_->size = size_;
  shared_->finished.assign(size_, 0);
  shared_->helpers.reserve(helpers);
  for (unsigned i = 1; i <= helpers; ++i) {
    try {
      shared_->helpers.emplace_back([shared = shared_.get(), i] { shared->run(i); });
    } catch (const std::system_error&) {
      break;  // no more threads to be had: those started and the caller do the jobs
    }
  }
}

Window::~Window() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->given.notify_all();
  for (std::thread& helper : shared_->helpers) helper.join();
}

unsigned Window::helpers() const {
  return static_cast<unsigned>(shared_->helpers.size());
}

void Window::give() {
  std::lock_guard lock(shared_->mutex);
  shared_->given_count = ++given_;
  if (shared_->idle > 0) shared_->given.notify_one();
}

std::size_t Window::oldest() {
  const std::size_t slot = taken_ % size_;
  std::unique_lock lock(shared_->mutex);
  if (shared_->started_count == taken_) {
    // No helper has started it: done here rather than waited for.
    ++shared_->started_count;
    lock.unlock();
    shared_->work(slot, 0);
    lock.lock();
    shared_->finished[slot] = 1;
  }
  shared_->done.wait(lock, [&] { return shared_->finished[slot] != 0; });
  return slot;
}

void Window::take() {
  std::lock_guard lock(shared_->mutex);
  shared_->finished[taken_ % size_] = 0;
  ++taken_;
}

}  // namespace support::in_order
