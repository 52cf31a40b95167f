/*
 * Keeps a task's successors in two words, which hold up to two bare task pointers, or else the
 * tagged address of a chain of heap buckets in the first word. Adding starts inline and moves to
 * buckets for a third successor or for one that brings data; from there reset frees the chain,
 * while take moves the content to another list. Adding reads the words and stores them later
 * without a compare-and-swap, so callers must keep changes to one list from overlapping.
 */
#include <krel/internal/task/successor_list.hh>
#include <krel/internal/util/strprintf.hh>

#include <utility>

namespace krel::internal::task_internal {

void successor_list::add_dependency(task* successor, void* data, bool flag) {
  const std::uintptr_t first = first_word();
  const auto successor_word = reinterpret_cast<std::uintptr_t>(successor);
  if (first & bucket_tag) {
    add_dependency_in_bucket(successor, data, flag);
  } else if (data != nullptr) {
    // An inline word has room for a task pointer alone, so a successor with data goes to a bucket
    // even when it is the first.
    convert_to_buckets(successor, data, flag);
  } else if (first == empty_marker || first == 0) {
    // A first word of 0 is a free slot whose neighbour may still be in use, so the second word is
    // kept; after the empty marker it starts at 0.
    set_words(successor_word, first == empty_marker ? 0 : second_word());
  } else if (second_word() == 0) {
    m_second.store(successor_word, std::memory_order_release);
  } else {
    convert_to_buckets(successor, data, flag);
  }
}

void successor_list::convert_to_buckets(task* successor, void* data, bool flag) {
  auto* fresh = new bucket{};
  const std::uintptr_t first = first_word();
  if (first != empty_marker) {
    // Zero words are skipped. With words A and B and a new successor C, the bucket ends up holding
    // A, B, C with count 3.
    for (const std::uintptr_t word : {first, second_word()})
      if (word != 0) fresh->entries[fresh->count++] = {reinterpret_cast<task*>(word), false, nullptr};
  }
  fresh->entries[fresh->count++] = {successor, flag, data};
  // The bucket is filled before its address is stored, and the old inline pointer in the second
  // word is dropped.
  set_words(reinterpret_cast<std::uintptr_t>(fresh) | bucket_tag, 0);
}

void successor_list::add_dependency_in_bucket(task* successor, void* data, bool flag) {
  bucket* current = head(first_word());
  if (current->count >= bucket::capacity) {
    auto* fresh = new bucket{};
    fresh->entries[0] = {successor, flag, data};
    fresh->count = 1;
    // The full bucket goes behind the new one, so adding looks at the head alone for room.
    fresh->next = current;
    set_words(reinterpret_cast<std::uintptr_t>(fresh) | bucket_tag, 0);
    return;
  }
  current->entries[current->count++] = {successor, flag, data};
}

void successor_list::reset() {
  const std::uintptr_t first = first_word();
  if (first == empty_marker) return;
  if (first & bucket_tag) {
    // The exchange reads b->next and advances b before the old bucket is deleted.
    for (bucket* b = head(first); b != nullptr;) delete std::exchange(b, b->next);
  }
  set_words(empty_marker, 0);
}

void successor_list::take(successor_list& taken) {
  // The words of taken are overwritten without freeing anything, so it must not own buckets on
  // entry.
  taken.set_words(first_word(), second_word());
  set_words(empty_marker, 0);
}

std::size_t successor_list::get_num_successors() const {
  std::size_t count = 0;
  for_each([&count](task*) { ++count; });
  return count;
}

std::size_t successor_list::get_num_buckets() const {
  const std::uintptr_t first = first_word();
  if (first == empty_marker || !(first & bucket_tag)) return 0;
  std::size_t count = 0;
  for (const bucket* b = head(first); b != nullptr; b = b->next) ++count;
  return count;
}

std::string successor_list::to_string() const {
  std::string text = strprintf("#succs: %zu, #buckets: %zu, Contents: [ ", get_num_successors(), get_num_buckets());
  auto slot = [&text](const void* successor) {
    text += successor != nullptr ? strprintf("%p ", successor) : std::string("<empty> ");
  };
  const std::uintptr_t first = first_word();
  if (first & bucket_tag) {
    // All slots of a bucket are printed, not just the first count ones, so unused slots show as
    // <empty>.
    for (const bucket* b = head(first); b != nullptr; b = b->next)
      for (const entry& e : b->entries) slot(e.successor);
  } else if (first != empty_marker) {
    slot(reinterpret_cast<const void*>(first));
    slot(reinterpret_cast<const void*>(second_word()));
  }
  return text + "]";
}

}  // namespace krel::internal::task_internal
