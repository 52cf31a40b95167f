#pragma once

// What the applications' buffer objects call in the library. None of these takes a lock: the
// caller runs them for a buffer only while nothing else uses that buffer.
//
//   bufferstate state(sizeof(frame));
//   setup_preallocated_buffer_data(&state, &frame, sizeof(frame));   // the buffer starts as `frame`
//   auto* pixels = static_cast<std::uint8_t*>(get_or_create_host_accessible_data_ptr(&state));
//   invalidate_non_host_arenas(&state);   // the host wrote through `pixels`: its copy is the one

#include <krel/internal/buffer/bufferpolicy.hh>
#include <krel/internal/buffer/bufferstate.hh>
#include <krel/internal/util/export.hh>

namespace krel::internal {

// The process-wide policy; the same object from every thread, valid until the process ends.
KREL_API bufferpolicy* get_current_bufferpolicy();

// A new buffer's first arena over the application's memory, valid; never freed by the library.
KREL_API void setup_preallocated_buffer_data(bufferstate* state, void* data, unsigned long size);

// A new buffer's first arena over a region's memory, valid. Only main-memory regions are
// supported; any other type is a fatal stop.
KREL_API void setup_memregion_buffer_data(bufferstate* state, internal_memregion* region, unsigned long size);

// The address of the host's copy of the buffer, brought up to date (and created: owned storage of
// the buffer's size) when needed.
KREL_API void* get_or_create_host_accessible_data_ptr(bufferstate* state);

// Makes the host's copy the only valid one, refreshing it first when it has storage but is stale.
KREL_API void invalidate_non_host_arenas(bufferstate* state);

}  // namespace krel::internal
