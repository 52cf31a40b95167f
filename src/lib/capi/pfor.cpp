/*
 * Forwards the two C parallel loops to their internal runners: one takes the bounds first and
 * last, the other only a count, and both pass the data pointer along with the callback.
 */
#include <krel/c/pfor.h>

#include "lib/internal/patterns/c_callback_loop.hh"
#include "lib/internal/patterns/restricted_pfor_executor.hh"

extern "C" {

KREL_C_API void krel_pfor_each(int first, int last, void (*callback)(void* data, int index), void* data) {
  krel::internal::run_c_callback_loop(callback, data, first, last);
}

KREL_C_API void krel_restricted_pfor_each(void (*callback)(void* data, int index), void* data, int count) {
  krel::internal::restricted_pfor_executor::pfor_each(callback, data, count);
}

}  // extern "C"
