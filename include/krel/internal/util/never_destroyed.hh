#pragma once

// A static object that is constant-initialised and never destroyed, for state that exit-time code
// (shut-down, late releases) may still use after the static destructors have started to run:
//
//   never_destroyed<default_allocator> s_heap;   // constexpr constructor: no dynamic initialiser
//   s_heap.value.deallocate(block);

namespace krel::internal {

template <typename T>
union never_destroyed {
  constexpr never_destroyed() : value() {}
  ~never_destroyed() {}
  never_destroyed(const never_destroyed&) = delete;
  never_destroyed& operator=(const never_destroyed&) = delete;

  T value;
};

}  // namespace krel::internal
