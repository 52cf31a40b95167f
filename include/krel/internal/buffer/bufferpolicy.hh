#pragma once

// The buffer policy: every decision about a buffer state. It grants access in the readers-writer
// manner (any number of readers share a buffer, a writer holds it alone) and keeps the contents
// coherent by copying between arenas. One process-wide instance exists:
//
//   bufferpolicy* policy = krel::internal::get_current_bufferpolicy();
//   acquire_result got = policy->request_acquire_action(&state, this_task, executor_device::cpu,
//                                                        action_t::read, acquire_step::register_and_prepare);
//   if (got.acquired) {
//     read_from(got.granted_arena->get_ptr());
//     policy->release_action(&state, this_task);
//   } else {
//     // got.conflicting_requestor holds the buffer (null while its holder is half registered)
//   }
//
// Tasks acquire several buffers at once through buffer_acquire_set.hh.

#include <krel/internal/buffer/arena.hh>
#include <krel/internal/buffer/bufferstate.hh>
#include <krel/internal/buffer/executor_device.hh>

#include <cstddef>
#include <cstdint>

namespace krel::internal {

enum class action_t : std::uint32_t {
  read = 0,
  write = 1,       // exclusive; the current contents need not reach the granted arena
  read_write = 2,  // exclusive; the contents are carried over
};

enum class acquire_step : std::uint32_t {
  register_only = 0,         // check for conflicts and add the requestor's entry, pending
  prepare = 1,               // give an entry registered alone its arena
  register_and_prepare = 2,  // both
};

struct acquire_result {
  bool acquired;
  arena* granted_arena;              // null when refused, and after register_only
  const void* conflicting_requestor; // the blocking entry's requestor; null while that is pending
};

class bufferpolicy {
 public:
  // The order of the virtual operations is part of the interface with the applications' buffer
  // code: keep it.
  virtual ~bufferpolicy() = default;
  // The main-memory arena with the current contents, created when missing. No lock.
  virtual arena* get_host_accessible_arena(bufferstate* state, std::size_t size) = 0;
  // A valid main-memory arena over the application's memory, in slot 0 of a new buffer. No lock.
  virtual arena* create_preallocated_arena(bufferstate* state, void* data, std::size_t size) = 0;
  // A valid arena over a region's memory. No lock.
  virtual arena* unsafe_create_arena_with_memregion_initial_data(bufferstate* state, internal_memregion* region,
                                                                 std::size_t size) = 0;
  // Registers and/or prepares the requestor's access, or reports who blocks it. Under the mutex.
  virtual acquire_result request_acquire_action(bufferstate* state, const void* requestor, executor_device device,
                                                action_t access, acquire_step step) = 0;
  // Ends the requestor's hold. Under the mutex.
  virtual void release_action(bufferstate* state, const void* requestor) = 0;
  // Deletes the arena that serves the device. Under the mutex.
  virtual void remove_device_arena(bufferstate* state, executor_device device) = 0;
};

}  // namespace krel::internal
