#pragma once

// What the C handles point to: heap cells, allocated without throwing, that hold one counted
// reference each. A cell is one pointer wide; it may hold nothing only where the caller made it so.

#include <krel/c/group.h>
#include <krel/c/task.h>
#include <krel/group.hh>
#include <krel/task.hh>

struct krel_task_cell {
  krel::task_ptr<> task;
};

struct krel_group_cell {
  krel::group_ptr group;
};

namespace krel::internal::capi {

// The site that C functions report for their own checks.
constexpr const char* site_file = "src/lib/capi";

// Frees a cell, then drops the reference it held: an exception from an event callback at the drop
// leaves the call with the cell already gone.
template <typename Cell, typename Held>
void release_cell(Cell* cell, Held Cell::*held) {
  if (cell == nullptr) return;
  Held reference = std::move(cell->*held);
  delete cell;
  reference.reset();
}

}  // namespace krel::internal::capi
