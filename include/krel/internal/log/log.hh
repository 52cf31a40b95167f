#pragma once

// The runtime's side of the event hooks: start-up installs the event table, shut-down leaves it in
// place (late releases may still fire).
//
//   krel::internal::log::init();       // start-up, before the per-thread key exists
//   ...
//   krel::internal::log::shutdown();   // shut-down, after the runtime-disabled event

namespace krel::internal::log {

// Installs a fresh event table (user_handlers::init).
void init();

// The runtime records no events of its own, so there is nothing to stop, pause, resume or write.
void shutdown();
void pause();
void resume();
void dump();

}  // namespace krel::internal::log
