#pragma once

// Buffers: memory that tasks share in the readers-writer manner. An application-side buffer object
// owns a krel::internal::bufferstate and reaches the library through the calls below; tasks
// acquire their buffers all together before they run.
//
//   #include <krel/krel.hh>
//   using namespace krel::internal;
//
//   float samples[256];
//   bufferstate state(sizeof samples);
//   setup_preallocated_buffer_data(&state, samples, sizeof samples);   // starts as `samples`
//
//   // In a task (any thread): read the buffer while other readers may do the same.
//   buffer_request argument{&state, action_t::read};
//   buffer_acquire_set held(&argument, executor_device::cpu, &argument, 1);
//   held.acquire();
//   const float* view = static_cast<const float*>(argument.granted_arena->get_ptr());
//   ...
//   held.release();
//
//   // On the host, when no task uses the buffer:
//   auto* host = static_cast<float*>(get_or_create_host_accessible_data_ptr(&state));  // == samples
//   host[0] = 1.0f;
//   invalidate_non_host_arenas(&state);
//
// The state must outlive every use; its destructor deletes its arenas (never the application's
// memory).

#include <krel/internal/util/cxx17.hh>

#include <krel/internal/buffer/arena.hh>
#include <krel/internal/buffer/buffer_acquire_set.hh>
#include <krel/internal/buffer/bufferpolicy.hh>
#include <krel/internal/buffer/bufferstate.hh>
#include <krel/internal/buffer/entry_points.hh>
#include <krel/internal/buffer/executor_device.hh>
