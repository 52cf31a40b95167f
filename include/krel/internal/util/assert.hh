#pragma once

// Assertions state an invariant in words; a broken one is a fatal stop naming it. They are compiled
// in when KREL_ASSERTIONS is defined (debug and test builds).
//
//   KREL_ASSERT(count > 0, "a task losing a reference had one");

#include <krel/internal/util/diagnostics.hh>

#ifdef KREL_ASSERTIONS
#define KREL_ASSERT(condition, invariant) \
  do {                                    \
    if (!(condition)) KREL_FATAL("Assertion failed: %s", invariant); \
  } while (false)
#else
#define KREL_ASSERT(condition, invariant) \
  do {                                    \
  } while (false)
#endif
