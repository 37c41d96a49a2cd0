// The runtime: tasks run on its workers while the caller goes on, and nothing handed over is
// lost when it stops.
#include "zvpkg-cli/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zvpkg::runtime::Runtime;

TEST(Runtime, TasksRunOnWorkersWhileTheCallerTicks) {
  auto runtime = Runtime::start();
  ASSERT_TRUE(runtime) << runtime.error();
  const auto caller = std::this_thread::get_id();
  // The task sleeps 200 ms and the caller looks every 20 ms, so about ten ticks fit. Only one is
  // required, which keeps the test steady on a busy machine.
  auto done = (*runtime)->spawn([] {
    std::this_thread::sleep_for(200ms);
    return std::this_thread::get_id();
  });
  int ticks = 0;
  while (done.wait_for(20ms) != std::future_status::ready) ++ticks;
  EXPECT_NE(done.get(), caller);
  EXPECT_GE(ticks, 1);
}

TEST(Runtime, ResultsAndExceptionsComeThroughTheFuture) {
  auto runtime = *Runtime::start();
  std::vector<std::future<int>> results;
  for (int i = 0; i < 100; ++i) results.push_back(runtime->spawn([i] { return i * i; }));
  // Each future belongs to its own task, so the results match their index whatever order the
  // workers finish in.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(results[i].get(), i * i);
  auto failing = runtime->spawn([]() -> int { throw std::runtime_error("request failed"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
  // The worker survived the task that threw.
  EXPECT_EQ(runtime->spawn([] { return 7; }).get(), 7);
}

TEST(Runtime, TwoTasksRunAtOnce) {
  auto runtime = *Runtime::start();
  std::promise<void> second_started;
  // The first task waits for a signal that only the second one gives. With a single worker the
  // second could not start, and the first would give false after 30 seconds. The lambda owns a
  // future, so spawn must accept a task that can only be moved.
  auto first = runtime->spawn([started = second_started.get_future()]() mutable {
    return started.wait_for(30s) == std::future_status::ready;
  });
  runtime->spawn([&second_started] { second_started.set_value(); }).get();
  EXPECT_TRUE(first.get());
}

TEST(Runtime, StoppingFinishesEveryTaskHandedOver) {
  std::atomic<int> finished = 0;
  {
    // One worker and twenty tasks of 1 ms: most are still queued when the block ends and the
    // runtime is destroyed. The counter lives outside the block, so late tasks can still reach it.
    auto runtime = *Runtime::start(1);
    for (int i = 0; i < 20; ++i) {
      runtime->spawn([&finished] {
        std::this_thread::sleep_for(1ms);
        ++finished;
      });
    }
  }
  EXPECT_EQ(finished.load(), 20);
}

}  // namespace
