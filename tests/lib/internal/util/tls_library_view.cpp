// The per-thread record as the library's own code reaches it (tls.hh gives the library a faster
// path than programs that include it), for the tests of tls_test.cpp.
#define KREL_BUILDING_LIBRARY 1
#include <krel/internal/util/tls.hh>

namespace krel_test {
krel::internal::tls::info* library_record() { return krel::internal::tls::get_info(); }
}  // namespace krel_test
