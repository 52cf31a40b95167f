#pragma once

// The process-wide source of seeds for the workers' victim generators, and the generator both use:
// the "minimal standard" multiplicative linear congruential generator of S. K. Park and K. W. Miller,
// "Random number generators: good ones are hard to find", Communications of the ACM 31(10), 1988:
// x' = 16807 x mod (2^31 - 1), with x in 1 .. 2^31 - 2.
//
// Start-up resets the seed source to a fixed state, so every run hands the workers the same seeds:
//
//   random_seed::init();                                   // first thing in every start-up
//   std::uint64_t x = park_miller::state_from(random_seed::get().draw());   // a worker's state
//   x = park_miller::next(x);                              // the worker's next victim draw

#include <cstdint>
#include <mutex>

namespace krel::internal {

namespace park_miller {

constexpr std::uint64_t multiplier = 16807;
constexpr std::uint64_t modulus = 2147483647;  // 2^31 - 1, a prime

// The state a seed gives: seed mod 2^31 - 1, or 1 where that is 0 (0 would stay 0 forever).
constexpr std::uint64_t state_from(std::uint64_t seed) {
  const std::uint64_t state = seed % modulus;
  return state == 0 ? 1 : state;
}

// The state after one step. The product stays below 2^46, so 64-bit arithmetic is exact.
constexpr std::uint64_t next(std::uint64_t state) { return state * multiplier % modulus; }

}  // namespace park_miller

class random_seed {
 public:
  // The seed reset(0) and init() give.
  static constexpr unsigned default_seed = 5489;

  // Seeded from KREL_RANDOM_SEED (strtol, base 0) or, when it is unset or gives 0, from the clock;
  // a value of 0 is reported by an information line that names the clock value used instead.
  random_seed();
  explicit random_seed(unsigned seed) : m_state(park_miller::state_from(seed)) {}

  random_seed(const random_seed&) = delete;
  random_seed& operator=(const random_seed&) = delete;

  // The one process-wide instance, made on first use.
  static random_seed& get();

  // Makes the instance if it does not exist yet, then sets its state: 5489 for seed 0, otherwise
  // state_from(seed).
  static void reset(unsigned seed);

  // reset(0); start-up calls it first, so the sequence of worker seeds is the same in every run.
  static void init() { reset(0); }

  // Advances the state one step and returns the new state; any thread may draw.
  std::uint64_t draw() {
    const std::lock_guard<std::mutex> hold(m_mutex);
    m_state = park_miller::next(m_state);
    return m_state;
  }

 private:
  // Between 1 and 2^31 - 2; read and written under m_mutex.
  std::uint64_t m_state;
  std::mutex m_mutex;
};

}  // namespace krel::internal
