#pragma once

// The processor's spin-wait hint, for the inner loop of a spin lock that waits for its holder:
//
//   while (lock.exchange(1, std::memory_order_acquire) != 0)
//     while (lock.load(std::memory_order_relaxed) != 0) krel::internal::cpu_relax();

namespace krel::internal {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace krel::internal
