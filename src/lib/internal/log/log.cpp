/*
 * Forwards init to the callback registry's table set-up; the other entry points have no effect.
 */
#include <krel/events.hh>
#include <krel/internal/log/log.hh>

#include <mutex>

namespace krel::internal::log {

namespace {
std::once_flag g_dumped;
}  // namespace

void init() { user_handlers::init(); }

void shutdown() {}
void pause() {}
void resume() {}

void dump() {
  std::call_once(g_dumped, [] {});
}

}  // namespace krel::internal::log
