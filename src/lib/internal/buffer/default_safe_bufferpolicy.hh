#pragma once

// The library's buffer policy. It serves the processor cores only: main memory is the one arena
// type, and every other device ends in the device lookup's refusals.
//
//   default_safe_bufferpolicy policy;
//   arena* host = policy.create_suitable_arena(&state, executor_device::cpu);  // slot 0, owned storage

#include <krel/internal/buffer/bufferpolicy.hh>

namespace krel::internal {

class default_safe_bufferpolicy : public bufferpolicy {
 public:
  constexpr default_safe_bufferpolicy() = default;
  ~default_safe_bufferpolicy() override {}

  arena* get_host_accessible_arena(bufferstate* state, std::size_t size) override;
  arena* create_preallocated_arena(bufferstate* state, void* data, std::size_t size) override;
  arena* unsafe_create_arena_with_memregion_initial_data(bufferstate* state, internal_memregion* region,
                                                         std::size_t size) override;
  acquire_result request_acquire_action(bufferstate* state, const void* requestor, executor_device device,
                                        action_t access, acquire_step step) override;
  void release_action(bufferstate* state, const void* requestor) override;
  void remove_device_arena(bufferstate* state, executor_device device) override;

  // The device lookup: the existing arena that serves the device, or null. Only cpu is served
  // (slot 0); undefined is refused with an exception, every other value is a fatal stop.
  arena* get_suitable_existing_arena(bufferstate* state, executor_device device);
  // The same, creating cpu's arena first (owned storage of the buffer's size, not valid) when
  // slot 0 is empty.
  arena* create_suitable_arena(bufferstate* state, executor_device device);
};

}  // namespace krel::internal
