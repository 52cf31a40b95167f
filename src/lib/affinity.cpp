// The public affinity entry points: every call goes to the settings holder, which exists while the
// runtime runs. Outside that span set and reset do nothing and get returns the default settings.

#include "lib/internal/system/affinity.hh"

#include <mutex>

namespace krel::affinity {

namespace {
using holding = std::lock_guard<std::recursive_mutex>;
}  // namespace

void set(const settings& chosen) {
  const holding hold(internal::affinity::settings_mutex());
  if (internal::affinity::actions* holder = internal::affinity::get_affinity_instance()) holder->set(chosen);
}

void reset() {
  const holding hold(internal::affinity::settings_mutex());
  if (internal::affinity::actions* holder = internal::affinity::get_affinity_instance()) holder->reset();
}

settings get() {
  const holding hold(internal::affinity::settings_mutex());
  internal::affinity::actions* holder = internal::affinity::get_affinity_instance();
  return holder != nullptr ? holder->current() : all_cores;
}

}  // namespace krel::affinity
