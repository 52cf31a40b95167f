#pragma once

// The runtime's life: it starts when the library is loaded and stops when the process exits, so an
// application makes no initialisation call.
//
//   if (krel::runtime::busyness_level() > 200) ...   // most workers busy: do not add more work

#include <krel/internal/util/cxx17.hh>

#include <krel/internal/util/export.hh>

#include <cstddef>

namespace krel::runtime {

// How busy the workers are, from 0 (as many workers asleep as there are cores) to 255 (none
// asleep): 255 - sleepers * 255 / cores, never below 0. A snapshot.
KREL_API std::size_t busyness_level();

// Callbacks that every worker calls when its thread starts and ends. They can be set only before
// the runtime starts, that is never by an application: the runtime starts at load, and after that
// the setters throw krel::internal::fatal_exception. Each returns the previous callback.
KREL_API void (*set_thread_created_callback(void (*callback)()))();
KREL_API void (*set_thread_destroyed_callback(void (*callback)()))();
KREL_API void (*thread_created_callback())();
KREL_API void (*thread_destroyed_callback())();

// Does nothing: the runtime shuts down when the process exits.
KREL_API void shutdown();

// The start-up routine, which the library's load runs; a later call only resets the seed source of
// the workers' victim generators.
KREL_API void init_implementation();

}  // namespace krel::runtime
