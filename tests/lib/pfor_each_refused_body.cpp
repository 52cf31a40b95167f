// Must not compile: a loop body is refused where it enters, with a message that names what was
// expected. KREL_REFUSED_BODY chooses the case.

#include <krel/pfor_each.hh>

void refused() {
#if KREL_REFUSED_BODY == 1
  // No call with one index.
  krel::pfor_each(0, 10, [](int, int) {});
#elif KREL_REFUSED_BODY == 2
  // A value the loop would drop.
  krel::pfor_each(0, 10, [](int i) { return i * 2; });
#elif KREL_REFUSED_BODY == 3
  // The adaptive loop's own entry.
  auto body = [](const char*) {};
  krel::internal::pfor_each_dispatcher<int, decltype(body)>::dispatch(nullptr, 0, 10, body, 1,
                                                                      krel::pattern::tuner());
#elif KREL_REFUSED_BODY == 4
  krel::pfor_each(0.0, 10, [](int) {});
#endif
}
