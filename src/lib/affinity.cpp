// The public affinity entry points: every call goes to the settings holder, which exists while the
// runtime runs.

#include "lib/internal/system/affinity.hh"

namespace krel::affinity {

void set(const settings& chosen) {
  if (internal::affinity::actions* holder = internal::affinity::get_affinity_instance()) holder->set(chosen);
}

void reset() {
  if (internal::affinity::actions* holder = internal::affinity::get_affinity_instance()) holder->reset();
}

settings get() {
  internal::affinity::actions* holder = internal::affinity::get_affinity_instance();
  return holder != nullptr ? holder->current() : all_cores;
}

}  // namespace krel::affinity
