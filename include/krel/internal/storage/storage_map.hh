#pragma once

// A storage vector: the values stored under storage keys for one owner (a task, a scheduler, a
// device thread, or a thread whose task has no scheduler), indexed by key id and grown on demand.
// Its owner holds one pointer, null until the first value is stored, and destroys it with
// destroy_storage:
//
//   std::vector<storage_map::task_storage_item>* values = nullptr;   // in the owner
//   ...
//   storage_map::destroy_storage(values);   // runs the values' destructors, frees, clears

#include <krel/internal/util/export.hh>

#include <vector>

namespace krel::internal::storage_map {

// One value under a storage key: {null, null} is empty.
struct task_storage_item {
  void* value;
  void (*destructor)(void*);
};

using storage_vector = std::vector<task_storage_item>;

// Calls the destructor of every value that has one, in key order, then frees the vector and clears
// the pointer. Null: nothing.
KREL_API void destroy_storage(storage_vector*& values);

}  // namespace krel::internal::storage_map
