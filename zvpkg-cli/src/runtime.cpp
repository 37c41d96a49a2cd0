/*
 * Runs posted jobs on worker threads that share one queue, guarded by a mutex and announced
 * through a condition variable.
 */
#include "zvpkg-cli/runtime.hpp"

#include <exception>

namespace zvpkg::runtime {

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::start(std::size_t workers) {
  std::unique_ptr<Runtime> runtime(new Runtime());
  try {
    runtime->workers_.reserve(workers);
    // The body runs before the test, so a request for zero workers still starts one.
    do {
      runtime->workers_.emplace_back([r = runtime.get()] { r->work(); });
    } while (runtime->workers_.size() < workers);
  } catch (const std::exception& e) {
    return std::unexpected(e.what());  // the workers already started are joined here
  }
  return runtime;
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void Runtime::post(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void Runtime::work() {
  for (;;) {
    std::move_only_function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Leaving just on an empty queue means that jobs queued before the stop are still run.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, so other workers can take jobs meanwhile.
    job();
  }
}

}  // namespace zvpkg::runtime
