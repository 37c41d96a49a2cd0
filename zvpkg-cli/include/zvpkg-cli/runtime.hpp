// The runtime of zvpkg: a few worker threads, started once at start-up, that run the work a
// command hands them (a network request, a whole-file read or write) while the command's own
// thread goes on, for example to tick a spinner. Commands that hand it nothing never touch it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zvpkg::runtime {

class Runtime {
 public:
  // Push and pull have one task in flight at a time; a second worker keeps the runtime
  // multi-threaded without starting a thread per processor on every run.
  static constexpr std::size_t kWorkers = 2;

  // Starts `workers` threads (at least one); the system's reason when one cannot be started.
  static std::expected<std::unique_ptr<Runtime>, std::string> start(std::size_t workers = kWorkers);

  // Lets the tasks already handed over finish, then joins the workers.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a worker. The future gives its result, or the exception it threw.
  template <class F>
  std::future<std::invoke_result_t<F&>> spawn(F task) {
    std::packaged_task<std::invoke_result_t<F&>()> job(std::move(task));
    auto result = job.get_future();
    post(std::move(job));
    return result;
  }

 private:
  Runtime() = default;
  void post(std::move_only_function<void()> job);
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace zvpkg::runtime
