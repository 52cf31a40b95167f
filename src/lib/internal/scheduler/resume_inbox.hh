#pragma once

// The inbox of one device thread: the waiting schedulers whose resume tasks are ready. A waiter
// parks on its device thread's own OS thread, so only a loop of that device thread may resume it;
// the resume task therefore waits here instead of in a queue that other workers take from. Two
// lanes: task waits, which a loop resumes before anything else, and yields and futex wake-ups,
// which wait until the loop has found nothing else to do, as on the shared queue.
//
//   inbox.post(waiting, false);                 // any thread, then wake the device thread
//   if (scheduler* w = inbox.take(false)) ...   // the device thread's loops
//
// Each lane is a Treiber stack of the waiting schedulers (linked through the scheduler, which has
// at most one wait at a time), pushed by any thread and emptied at once by the device thread,
// which keeps what it took in posting order. One taker and pushes only: no ABA.

#include "lib/internal/util/cache_line.hh"

#include <atomic>

namespace krel::internal {

class scheduler;

class resume_inbox {
 public:
  // Any thread; `waiting`'s link is free (its previous post was taken).
  void post(scheduler* waiting, bool yielded);
  // The device thread's loops: the lane's waiter that was posted first, or null.
  scheduler* take(bool yielded);
  // The device thread's loops: whether either lane holds a waiter. The loads of the posting side are
  // sequentially consistent: a loop that has counted itself as a sleeper and finds nothing here
  // cannot miss a post whose wake step found no sleeper (task_queue_list::wake_worker).
  bool has_posted() const {
    return m_taken[0] != nullptr || m_taken[1] != nullptr || m_posted[0].load(std::memory_order_seq_cst) != nullptr ||
           m_posted[1].load(std::memory_order_seq_cst) != nullptr;
  }

 private:
  // Pushed by posting threads; emptied by the device thread.
  alignas(cache_line_size) std::atomic<scheduler*> m_posted[2] = {};
  // Taken by the device thread and not resumed yet, first posted first; the device thread's alone.
  alignas(cache_line_size) scheduler* m_taken[2] = {};
};

}  // namespace krel::internal
