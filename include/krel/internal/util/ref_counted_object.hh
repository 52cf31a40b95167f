#pragma once

// An intrusive 32-bit reference count with two policies: a logger told of every change and a
// release manager called by the thread that drops the last reference.
//
//   struct counted : ref_counted_object<counted, my_logger, my_release> { ... };
//   object->ref();     // my_logger::reffed(object, 1)
//   object->ref_noexcept();   // my_logger::reffed_noexcept(object, 2)
//   object->unref();   // my_logger::unreffed(object, 0), then my_release::release(object)

#include <atomic>
#include <cstdint>

namespace krel::internal {

template <typename T, typename Logger, typename ReleaseManager>
class ref_counted_object {
 public:
  void ref() {
    const std::uint32_t count = m_ref_count.fetch_add(1, std::memory_order_relaxed) + 1;
    Logger::reffed(static_cast<T*>(this), count);
  }

  // The same where the logger must not let an exception pass (Logger::reffed_noexcept): for the
  // owner's own holders that take a reference inside a step of theirs.
  void ref_noexcept() noexcept {
    const std::uint32_t count = m_ref_count.fetch_add(1, std::memory_order_relaxed) + 1;
    Logger::reffed_noexcept(static_cast<T*>(this), count);
  }

  // The acquire-release decrement orders every holder's use of the object before the release.
  // Once the count is down, another holder may release the object at any moment: the downcast is
  // done before, and the logger gets only the address unless this call dropped the last reference.
  void unref() {
    T* const self = static_cast<T*>(this);
    const std::uint32_t count = m_ref_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
    Logger::unreffed(self, count);
    if (count == 0) ReleaseManager::release(self);
  }

  std::uint32_t get_ref_count() const { return m_ref_count.load(std::memory_order_relaxed); }

 protected:
  ref_counted_object() = default;
  ~ref_counted_object() = default;

  // For an owner whose last release needs more than the release manager alone.
  std::atomic<std::uint32_t>& ref_count_word() { return m_ref_count; }

 private:
  // Changed by every holder; only atomic read-modify-writes.
  std::atomic<std::uint32_t> m_ref_count{0};
};

}  // namespace krel::internal
