#pragma once

// A one-shot barrier for a known number of parties: start-up and every worker wait at it, so that
// start-up returns only once every worker runs.
//
//   auto start = std::make_shared<simple_barrier>(workers + 1);
//   start->wait();          // on each of the workers + 1 threads

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace krel::internal {

class simple_barrier {
 public:
  // Throws fatal_exception for fewer than two parties.
  explicit simple_barrier(std::size_t parties);
  simple_barrier(const simple_barrier&) = delete;
  simple_barrier& operator=(const simple_barrier&) = delete;

  // Returns once every party has arrived.
  void wait();

 private:
  std::mutex m_mutex;
  std::condition_variable m_condition;
  // The parties that have not arrived yet; lowered by each arriving party, read under m_mutex.
  std::atomic<std::size_t> m_count;
};

}  // namespace krel::internal
