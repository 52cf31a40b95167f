#pragma once

// The record that the library keeps for one buffer of an application: which arenas hold its bytes,
// which of them hold the current contents, which device kinds have used it and which requestors
// hold it now. Each application-side buffer object owns one and hands it to the buffer policy and
// the entry points; every decision about it is the policy's (bufferpolicy.hh).
//
//   krel::internal::bufferstate state(64);          // a buffer of 64 bytes, no arena yet
//   void* host = krel::internal::get_or_create_host_accessible_data_ptr(&state);
//
// The operations below take no lock: the policy calls them under `mutex`, the entry points with the
// caller serialising every use of the buffer.

#include <krel/device.hh>
#include <krel/internal/buffer/arena.hh>
#include <krel/internal/buffer/executor_device.hh>
#include <krel/internal/util/export.hh>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace krel::internal {

// One requestor's hold on a buffer. Entries live in a std::set and are therefore never changed in
// place: an update erases the entry and inserts its successor.
struct buffer_acquire_info {
  static constexpr std::uint32_t read_access = 1;
  static constexpr std::uint32_t write_access = 2;
  static constexpr std::uint32_t read_write_access = 3;

  const void* requestor;  // the key; opaque to the library
  executor_device device;
  std::uint32_t access;   // read_access, write_access or read_write_access
  bool pending;           // registered alone, not yet prepared
  arena* granted_arena;   // null until prepared; not owned

  // Ordered by the requestor's address as an unsigned number.
  friend bool operator<(const buffer_acquire_info& left, const buffer_acquire_info& right) {
    return reinterpret_cast<std::uintptr_t>(left.requestor) < reinterpret_cast<std::uintptr_t>(right.requestor);
  }
};

struct bufferstate {
  static constexpr std::size_t arena_slots = 5;

  explicit bufferstate(std::size_t buffer_size) : size(buffer_size) {}
  bufferstate(const bufferstate&) = delete;
  bufferstate& operator=(const bufferstate&) = delete;
  ~bufferstate() {
    for (arena* owned_arena : arenas) delete owned_arena;
  }

  // Clears the valid flag of x's type, after x's invalidate hook. Every clearing goes through here.
  void invalidate(arena* x) {
    x->invalidate_hook();
    valid[x->get_type()] = false;
  }

  // The arena in the lowest slot whose valid flag is set; null when none is.
  arena* first_valid_arena() const {
    for (std::size_t slot = 0; slot < arena_slots; ++slot)
      if (arenas[slot] != nullptr && valid[slot]) return arenas[slot];
    return nullptr;
  }

  bool any_valid() const {
    for (bool flag : valid)
      if (flag) return true;
    return false;
  }

  // Afterwards a holds the current contents and is the only valid arena. With no valid arena at
  // all, a becomes valid as its bytes are.
  void designate_as_unique_valid_data_arena(arena* a);

  void copy_valid_data(arena* source, arena* target) {
    copy_arenas(source, target);
    valid[target->get_type()] = true;
  }

  // Takes a out of its slot; an arena that another slot's arena is bound to cannot go.
  void remove_arena(arena* a);

  // Inserts the entry unless the requestor already has one (which stays as it is), then marks the
  // entry's device kind as a user of the buffer.
  void add_acquire_requestor(const buffer_acquire_info& entry);

  // "[0=(<arena> V|I UB|B<slot>) 1=(...) ... ]": each slot's arena, validity and binding.
  KREL_API std::string to_string() const;

  std::uint64_t application_word = 0;  // the application-side object's; never touched here
  std::size_t size;                    // bytes; the size of the arenas created for the buffer
  std::uint32_t application_flags = 0; // the application-side object's; never touched here
  // Guards devices, arenas, valid and requestors while the policy acquires, releases or removes.
  std::mutex mutex;
  device_set devices;                        // only ever set
  arena* arenas[arena_slots] = {};           // slot k: the owned arena of type k, or null
  bool valid[arena_slots] = {};              // set: that slot's arena holds the current contents
  std::set<buffer_acquire_info> requestors;  // only readers, or exactly one entry
};

}  // namespace krel::internal
