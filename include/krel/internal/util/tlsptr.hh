#pragma once

// A process-wide thread-specific key whose per-thread slot owns one heap object of T. The slot holds
// a small cell that owns the object (or borrows it: loan); when a thread ends, the key's destructor
// deletes an owned object and then the cell.
//
//   tlsptr<record> key;                  // creates the key
//   if (key.get() == nullptr) key = new record{};   // the slot now owns the record
//   key.get()->counter++;

#include <krel/exception.hh>
#include <krel/internal/util/error_text.hh>
#include <krel/internal/util/export.hh>
#include <krel/internal/util/strprintf.hh>

#include <memory>
#include <pthread.h>
#include <string>

namespace krel::internal {

namespace tls {
// Raises a fatal_exception whose message is "<message>, <file>:<line> <function>".
[[noreturn]] KREL_API void error(const std::string& message, const char* file, int line, const char* function);
}  // namespace tls

namespace tlsptr_detail {
[[noreturn]] inline void throw_delete_error(int code) {
  constexpr const char* file = "include/krel/internal/util/tlsptr";
  if (code == 22) throw tls_exception("The specified argument is not correct.", file, 92, "~tlsptr");
  if (code == 2) throw tls_exception("Specified TLS key is not allocated.", file, 95, "~tlsptr");
  throw tls_exception("Unknown error.", file, 98, "~tlsptr");
}
}  // namespace tlsptr_detail

// `on_thread_end`, when given, is called with a thread's object on that thread as it ends, before
// the object is deleted.
template <typename T, void (*on_thread_end)(T*) = nullptr>
class tlsptr {
 public:
  tlsptr() : m_create_result(pthread_key_create(&m_key, &destroy_cell)) {}

  // A failed deletion leaves this noexcept destructor: the process ends through terminate.
  ~tlsptr() {
    if (m_create_result != 0) return;
    if (const int code = pthread_key_delete(m_key); code != 0) tlsptr_detail::throw_delete_error(code);
  }

  tlsptr(const tlsptr&) = delete;
  tlsptr& operator=(const tlsptr&) = delete;

  int create_result() const { return m_create_result; }

 private:
  struct cell {
    T* value;
    bool borrowed = false;  // made and freed by a loan's owner, not by the thread
  };

 public:
  // An object and its slot cell that a thread's slot borrows (lend) instead of owning them: the
  // owner makes and frees them, on any thread, and outlives the thread, so that the thread itself
  // allocates and frees nothing for its slot. When the thread ends, on_thread_end still runs.
  class loan {
   public:
    loan() = default;
    explicit loan(std::unique_ptr<T> value) : m_cell(std::make_unique<cell>(cell{value.get(), true})) {
      value.release();
    }
    loan(loan&&) noexcept = default;
    loan& operator=(const loan&) = delete;
    ~loan() {
      if (m_cell) delete m_cell->value;
    }

    T* get() const { return m_cell ? m_cell->value : nullptr; }

   private:
    friend tlsptr;
    std::unique_ptr<cell> m_cell;
  };

  // Gives the calling thread's slot, which must be empty, the loan's object; fails as operator=
  // does.
  void lend(const loan& borrowed) { store_cell(borrowed.m_cell.get()); }

  // The calling thread's object, or null.
  T* get() const {
    const cell* slot = this->slot();
    return slot == nullptr ? nullptr : slot->value;
  }

  // Gives the calling thread's slot the object, freeing the one it held. A failed store frees the
  // object and raises a fatal_exception; a key that could not be created is never used.
  tlsptr& operator=(T* value) {
    std::unique_ptr<T> owned(value);
    if (cell* existing = slot(); existing != nullptr && !existing->borrowed) {
      delete existing->value;
      existing->value = owned.release();
      return *this;
    }
    auto fresh = std::make_unique<cell>(cell{owned.get(), false});
    store_cell(fresh.get());
    fresh.release();
    owned.release();
    return *this;
  }

 private:
  cell* slot() const {
    return m_create_result == 0 ? static_cast<cell*>(pthread_getspecific(m_key)) : nullptr;
  }

  // Puts the cell in the calling thread's slot; a failed store raises a fatal_exception, the
  // cell and its object still the caller's.
  void store_cell(cell* fresh) {
    const int code = m_create_result != 0 ? m_create_result : pthread_setspecific(m_key, fresh);
    if (code != 0) {
      tls::error(strprintf("Call to pthread_setspecific() failed [%d]:%s", code, error_text(code).c_str()),
                 "include/krel/internal/util/tlsptr", 129, "operator=");
    }
  }

  static void destroy_cell(void* slot) {
    cell* ending = static_cast<cell*>(slot);
    if constexpr (on_thread_end != nullptr) on_thread_end(ending->value);
    if (ending->borrowed) return;
    delete ending->value;
    delete ending;
  }

  pthread_key_t m_key;
  int m_create_result;
};

}  // namespace krel::internal
