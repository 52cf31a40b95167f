#pragma once

// Records the values that a storage key's destructor is called with, in order:
//
//   krel::internal::tls_key_create(&key, krel_test::record_destruction);
//   ...
//   EXPECT_EQ(krel_test::take_destroyed(), (std::vector<void*>{&value}));

#include <mutex>
#include <utility>
#include <vector>

namespace krel_test {

inline std::mutex g_destroyed_mutex;
inline std::vector<void*> g_destroyed;

inline void record_destruction(void* value) {
  std::lock_guard<std::mutex> hold(g_destroyed_mutex);
  g_destroyed.push_back(value);
}

// The values recorded since the last call.
inline std::vector<void*> take_destroyed() {
  std::lock_guard<std::mutex> hold(g_destroyed_mutex);
  return std::exchange(g_destroyed, {});
}

}  // namespace krel_test
