#include <krel/internal/util/diagnostics.hh>
#include <krel/internal/util/random.hh>

#include <cstdlib>
#include <ctime>

namespace krel::internal {

namespace {

constexpr const char* site_file = "src/lib/internal/util/random";

std::uint32_t clock_seed() { return static_cast<std::uint32_t>(std::time(nullptr)); }

}  // namespace

random_seed::random_seed() : m_state(1) {
  std::uint32_t seed;
  if (const char* text = std::getenv("KREL_RANDOM_SEED")) {
    // Only the low 32 bits count; a text that is no number converts to 0.
    seed = static_cast<std::uint32_t>(std::strtol(text, nullptr, 0));
    if (seed == 0) {
      seed = clock_seed();
      KREL_INFO_AT(site_file, 45, "KREL_RANDOM_SEED=%u", static_cast<unsigned>(seed));
    }
  } else {
    seed = clock_seed();
  }
  m_state = park_miller::state_from(seed);
}

// The instance lives until the exit-time destructors: start-up makes it, so it is destroyed only
// after the shut-down routine that start-up registers has run.
random_seed& random_seed::get() {
  static random_seed instance;
  return instance;
}

void random_seed::reset(unsigned seed) {
  random_seed& instance = get();
  // Start-up resets before any worker draws, so the lock is never contended; it keeps every
  // access to the state under the one mutex, whichever thread draws later.
  const std::lock_guard<std::mutex> hold(instance.m_mutex);
  instance.m_state = seed == 0 ? default_seed : park_miller::state_from(seed);
}

}  // namespace krel::internal
