#pragma once

#include <krel/internal/util/export.hh>

namespace krel::internal {

// Keeps one bit per argument of a task that has been given a value.
struct KREL_API set_arg_tracker {
  // The number of consecutive set bits from bit 0: the index of the first argument still unset
  // (32 when all are set).
  static unsigned get_first_set_arg(unsigned mask);
};

}  // namespace krel::internal
