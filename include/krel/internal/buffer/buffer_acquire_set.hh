#pragma once

// The buffers that one task works on, acquired all together before its body runs and released
// after it. Acquisition is all or nothing: when one buffer is held by someone else, the buffers
// taken so far are given back and the whole set is tried again, so two tasks that want the same
// buffers in different orders never wait for each other.
//
//   buffer_request arguments[] = {{&input_state, action_t::read}, {&output_state, action_t::write}};
//   buffer_acquire_set buffers(this_task, executor_device::cpu, arguments, 2);
//   buffers.acquire();                       // returns once every buffer is held
//   filter(arguments[0].granted_arena->get_ptr(), arguments[1].granted_arena->get_ptr());
//   buffers.release();                       // also done by the destructor
//
// A task without buffers passes no requests: acquire() then succeeds at once.

#include <krel/internal/buffer/bufferpolicy.hh>
#include <krel/internal/util/export.hh>

#include <cstddef>

namespace krel::internal {

struct buffer_request {
  bufferstate* state;
  action_t access;
  arena* granted_arena = nullptr;  // set by acquire()
};

class buffer_acquire_set {
 public:
  // The requests stay the caller's and must outlive the set. A buffer may appear more than once:
  // it is acquired once, with an access that serves every request for it.
  buffer_acquire_set(const void* requestor, executor_device device, buffer_request* requests,
                     std::size_t count) noexcept
      : m_requestor(requestor), m_device(device), m_requests(requests), m_count(count) {}
  buffer_acquire_set(const buffer_acquire_set&) = delete;
  buffer_acquire_set& operator=(const buffer_acquire_set&) = delete;
  ~buffer_acquire_set() { release(); }

  // Tries the whole set, retries up to 9 times at once and then after a pause of 1 microsecond
  // each, until every buffer is held; then fires the buffers-acquired event. An exception (from
  // the policy or from an event callback) leaves nothing held.
  KREL_API void acquire();

  // Gives every held buffer back; nothing when none is held.
  KREL_API void release();

 private:
  // Whether request i is the first for its buffer; later ones share its grant.
  bool leads_its_buffer(std::size_t i) const;
  // The access that serves every request for request i's buffer.
  action_t combined_access(std::size_t i) const;
  // One all-or-nothing attempt: true with every buffer held, false with none held.
  bool try_acquire_all(bufferpolicy* policy);
  void release_first(bufferpolicy* policy, std::size_t count);

  const void* m_requestor;
  executor_device m_device;
  buffer_request* m_requests;
  std::size_t m_count;
  bool m_held = false;
};

}  // namespace krel::internal
