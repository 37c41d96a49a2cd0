// Jobs done on a few helper threads and taken back in the order they were given. At most a
// window of jobs is out at a time, so that what they hold (open files, buffers) stays bounded;
// the caller takes the oldest once it is done, does what must happen in order with it, and
// gives the next. Whatever the helpers do, the caller sees the results in its own order, so a
// run with helpers gives what a run without them gives.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace support::in_order {

// How many helper threads to start beside the caller's: `most`, but none beyond the processors
// the caller leaves free. Everything that starts helpers asks here.
unsigned helper_count(unsigned most);

// The coordination without the jobs: slots of a ring, each given, started, done and taken in
// turn. `work(slot, worker)` runs a job: on helper `worker` (1 and up), or on the caller's
// thread (worker 0) when the caller would otherwise wait for a job no helper has started. It
// must not throw.
class Window {
 public:
  Window(unsigned helpers, std::size_t size, std::function<void(std::size_t, unsigned)> work);
  ~Window();  // waits for the jobs being done; the ones not started are left undone
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return given_ == taken_; }
  bool full() const { return given_ - taken_ == size_; }
  // The slot of the next job; only while not full.
  std::size_t next_slot() const { return given_ % size_; }
  // The job in next_slot() is ready to be done.
  void give();
  // The slot of the oldest job, once it is done; only while not empty.
  std::size_t oldest();
  // The oldest job is taken: its slot is free again.
  void take();
  // The helpers that could be started (0 when none could: the caller does every job).
  unsigned helpers() const;

 private:
  struct Shared;
  std::size_t size_;
  std::size_t given_ = 0;
  std::size_t taken_ = 0;
  std::unique_ptr<Shared> shared_;
};

// The same over jobs of type `Job`, kept in the window's slots: a slot's job is reused as the
// job before in it left it, so buffers it holds keep their room.
//
//   Pipeline<Job> jobs(helpers, window, [&](Job& job, unsigned worker) { ... });
//   for (each item) {
//     if (jobs.full()) { use(jobs.oldest()); jobs.take(); }
//     jobs.next() = ...; jobs.give();
//   }
//   while (!jobs.empty()) { use(jobs.oldest()); jobs.take(); }
template <class Job>
class Pipeline {
 public:
  template <class Work>
  Pipeline(unsigned helpers, std::size_t size, Work work)
      : jobs_(size),
        window_(helpers, size,
                [this, work = std::move(work)](std::size_t slot, unsigned worker) mutable {
                  work(jobs_[slot], worker);
                }) {}

  bool empty() const { return window_.empty(); }
  bool full() const { return window_.full(); }
  Job& next() { return jobs_[window_.next_slot()]; }
  void give() { window_.give(); }
  Job& oldest() { return jobs_[window_.oldest()]; }
  void take() { window_.take(); }
  // The number of workers a job may run on: the helpers and the caller.
  unsigned workers() const { return window_.helpers() + 1; }

 private:
  std::vector<Job> jobs_;
  Window window_;  // after the jobs: its helpers stop before the jobs go
};

}  // namespace support::in_order
