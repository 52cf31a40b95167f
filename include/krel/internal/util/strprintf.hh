#pragma once

#include <krel/internal/util/export.hh>

#include <string>

namespace krel::internal {

// printf-style formatting into a new string:
//   std::string text = strprintf("%d tasks in %s", count, name);
// A formatting failure is a fatal stop, never an exception.
KREL_API std::string strprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace krel::internal
