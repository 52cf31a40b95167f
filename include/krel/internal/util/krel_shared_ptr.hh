#pragma once

// The intrusive counted pointer to tasks and groups that every interface layer carries: it holds
// one reference of its pointee, taken through the pointee's ref() and dropped through its unref().
//
//   krel_shared_ptr<group> held(group_factory::create_leaf());   // one reference
//   krel_shared_ptr<group> copy = held;                          // two
//   held.reset();                                                // one

#include <cstddef>
#include <utility>

namespace krel::internal {

template <typename T>
class krel_shared_ptr {
 public:
  krel_shared_ptr() noexcept = default;
  krel_shared_ptr(std::nullptr_t) noexcept {}
  explicit krel_shared_ptr(T* pointee) : m_pointee(pointee) {
    if (m_pointee != nullptr) m_pointee->ref();
  }
  krel_shared_ptr(const krel_shared_ptr& other) : krel_shared_ptr(other.m_pointee) {}
  krel_shared_ptr(krel_shared_ptr&& other) noexcept : m_pointee(std::exchange(other.m_pointee, nullptr)) {}
  ~krel_shared_ptr() { reset(); }

  krel_shared_ptr& operator=(krel_shared_ptr other) noexcept {
    std::swap(m_pointee, other.m_pointee);
    return *this;
  }

  // Takes over a reference the caller already holds, without taking another.
  static krel_shared_ptr adopt(T* pointee) noexcept {
    krel_shared_ptr adopted;
    adopted.m_pointee = pointee;
    return adopted;
  }
  // Gives up the reference to the caller.
  T* release() noexcept { return std::exchange(m_pointee, nullptr); }

  void reset() {
    if (T* pointee = std::exchange(m_pointee, nullptr)) pointee->unref();
  }

  T* get() const noexcept { return m_pointee; }
  T* operator->() const noexcept { return m_pointee; }
  T& operator*() const noexcept { return *m_pointee; }
  explicit operator bool() const noexcept { return m_pointee != nullptr; }
  friend bool operator==(const krel_shared_ptr& a, const krel_shared_ptr& b) { return a.m_pointee == b.m_pointee; }
  friend bool operator!=(const krel_shared_ptr& a, const krel_shared_ptr& b) { return a.m_pointee != b.m_pointee; }

 private:
  T* m_pointee = nullptr;
};

}  // namespace krel::internal
