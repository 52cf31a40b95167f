#pragma once

#include <pthread.h>

namespace krel::internal {

// The calling thread's pthread_t, as messages print it ("t%lx").
inline unsigned long get_thread_id() { return static_cast<unsigned long>(pthread_self()); }

}  // namespace krel::internal
