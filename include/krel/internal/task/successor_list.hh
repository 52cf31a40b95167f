#pragma once

// The successors of a task: two words that hold up to two control successors inline, and a chain
// of buckets of eight entries beyond that (or for the first data successor). The list is changed
// only under its task's lock bit and taken apart whole when the task finishes.
//
//   successor_list list;               // empty
//   list.add_control_dependency(a);    // inline slot 0
//   list.add_control_dependency(b);    // inline slot 1
//   list.add_control_dependency(c);    // converts to one bucket holding a, b, c
//   list.for_each([](task* s) { ... }); // a, b, c

#include <krel/internal/util/export.hh>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace krel::internal {

class task;

namespace task_internal {

class KREL_API successor_list {
 public:
  struct entry {
    task* successor;  // null in a free entry
    bool flag;
    void* data;
  };

  struct bucket {
    static constexpr std::uint32_t capacity = 8;
    entry entries[capacity];
    bucket* next;  // the older bucket; null at the end of the chain
    std::uint32_t count;
  };

  successor_list() = default;
  ~successor_list() {
    if (!empty()) reset();
  }
  successor_list(const successor_list&) = delete;
  successor_list& operator=(const successor_list&) = delete;
  successor_list(successor_list&& other) noexcept { other.take(*this); }

  void add_dependency(task* successor, void* data, bool flag);
  void add_control_dependency(task* successor) { add_dependency(successor, nullptr, false); }
  void add_data_dependency(task* successor, void* data, bool flag) { add_dependency(successor, data, flag); }
  void add_dependency_in_bucket(task* successor, void* data, bool flag);

  // Back to the empty form, freeing the buckets; an empty list is left as it is.
  void reset();

  // Moves the whole list out into `taken`, which must be empty; this list becomes empty.
  void take(successor_list& taken);

  bool empty() const { return first_word() == empty_marker; }
  std::size_t get_num_successors() const;
  std::size_t get_num_buckets() const;
  std::string to_string() const;

  // Calls visit(task*) for every successor: the inline slots in order, then the buckets from the
  // newest along the chain, entries 0 to 7.
  template <typename Visit>
  void for_each(Visit&& visit) const {
    const std::uintptr_t first = first_word();
    if (first == empty_marker) return;
    if (first & bucket_tag) {
      for (const bucket* b = head(first); b != nullptr; b = b->next)
        for (const entry& e : b->entries)
          if (e.successor != nullptr) visit(e.successor);
      return;
    }
    if (first != 0) visit(reinterpret_cast<task*>(first));
    if (const std::uintptr_t second = second_word(); second != 0) visit(reinterpret_cast<task*>(second));
  }

 private:
  static constexpr std::uintptr_t empty_marker = 2;
  static constexpr std::uintptr_t bucket_tag = 1;

  static bucket* head(std::uintptr_t first) { return reinterpret_cast<bucket*>(first & ~bucket_tag); }
  void convert_to_buckets(task* successor, void* data, bool flag);

  // Written under the owning task's lock bit; read there, and without the lock by the text form.
  // Release stores publish a bucket before the word that points to it.
  std::uintptr_t first_word() const { return m_first.load(std::memory_order_acquire); }
  std::uintptr_t second_word() const { return m_second.load(std::memory_order_acquire); }
  void set_words(std::uintptr_t first, std::uintptr_t second) {
    m_second.store(second, std::memory_order_release);
    m_first.store(first, std::memory_order_release);
  }

  std::atomic<std::uintptr_t> m_first{empty_marker};
  std::atomic<std::uintptr_t> m_second{0};
};

static_assert(sizeof(successor_list) == 16, "a successor list is two words");

}  // namespace task_internal
}  // namespace krel::internal
