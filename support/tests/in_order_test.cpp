#include "support/in_order.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using support::in_order::Pipeline;

struct Job {
  int input = 0;
  int output = 0;
  unsigned worker = 0;
  std::vector<int> room;  // kept from the slot's last job
};

// Whatever the helpers' timing, each job is done once and the caller takes the results in the
// order it gave the jobs, with or without helpers, and through windows of one slot and more.
TEST(InOrder, ResultsComeBackInTheOrderGiven) {
  struct Case {
    unsigned helpers;
    std::size_t window;
  };
  for (const Case c : {Case{0, 1}, Case{0, 4}, Case{1, 1}, Case{2, 3}, Case{4, 16}}) {
    std::atomic<int> done{0};
    Pipeline<Job> jobs(c.helpers, c.window, [&](Job& job, unsigned worker) {
      // Uneven work, so that later jobs often end before earlier ones.
      if (job.input % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      job.output = job.input * 3;
      job.worker = worker;
      job.room.push_back(job.input);
      ++done;
    });
    EXPECT_EQ(jobs.workers(), c.helpers + 1);
    std::vector<int> taken;
    std::vector<bool> on_worker(c.helpers + 1, false);
    auto take = [&] {
      Job& job = jobs.oldest();
      taken.push_back(job.output);
      on_worker[job.worker] = true;
      jobs.take();
    };
    constexpr int kJobs = 500;
    for (int i = 0; i < kJobs; ++i) {
      if (jobs.full()) take();
      jobs.next().input = i;
      jobs.give();
    }
    while (!jobs.empty()) take();
    ASSERT_EQ(taken.size(), std::size_t{kJobs}) << c.helpers << " " << c.window;
    for (int i = 0; i < kJobs; ++i) EXPECT_EQ(taken[i], i * 3) << c.helpers << " " << c.window;
    EXPECT_EQ(done.load(), kJobs);
    if (c.helpers == 0) {
      EXPECT_EQ(on_worker, std::vector<bool>{true});
    }
  }
}

// Ending with jobs still given waits for those being done and leaves the others undone.
TEST(InOrder, EndingEarlyWaitsForTheJobsBeingDone) {
  std::atomic<int> started{0}, finished{0};
  {
    Pipeline<Job> jobs(2, 8, [&](Job&, unsigned) {
      ++started;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ++finished;
    });
    for (int i = 0; i < 8; ++i) {
      jobs.next().input = i;
      jobs.give();
    }
  }
  EXPECT_EQ(started.load(), finished.load());
  EXPECT_LE(started.load(), 8);
}

}  // namespace
