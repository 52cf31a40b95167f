#pragma once

// Parallel loops: the body runs once for every index of [first, last), on the calling thread and
// on the runtime's workers, which divide the range between them as they go (an adaptive
// work-stealing tree). The call returns when every call of the body has returned; what the body
// threw is rethrown then, several exceptions as a krel::aggregate_exception.
//
//   #include <krel/krel.hh>
//
//   std::vector<float> out(n);
//   krel::pfor_each(0, n, [&](int i) { out[i] = std::sqrt(in[i]); });
//
//   krel::group_ptr work = krel::create_group("work");
//   krel::pfor_each(work, std::size_t{0}, rows, [&](std::size_t r) { blur_row(r); });
//   // work->cancel() from another thread stops the loop's tasks that have not started yet
//
//   krel::pfor_each(0, n, cheap_body, krel::pattern::tuner(krel::pattern::tuner().degree_of_concurrency, 4096));
//
// A loop started inside the body of another runs serially, in index order, on the calling thread.

#include <krel/internal/util/cxx17.hh>

#include <krel/group.hh>
#include <krel/internal/patterns/adaptive_loop.hh>
#include <krel/tuner.hh>

#include <type_traits>
#include <utility>

namespace krel {

template <typename Index, typename Body>
void pfor_each(Index first, Index last, Body&& body, const pattern::tuner& tuning = pattern::tuner()) {
  static_assert(std::is_integral_v<Index>, "pfor_each runs over an integer range");
  internal::pfor_each_dispatcher<Index, std::decay_t<Body>>::dispatch(nullptr, first, last, std::forward<Body>(body),
                                                                      1, tuning);
}

// The same with the loop's tasks in the group as well: canceling it stops those not started yet.
template <typename Index, typename Body>
void pfor_each(const group_ptr& into, Index first, Index last, Body&& body,
               const pattern::tuner& tuning = pattern::tuner()) {
  static_assert(std::is_integral_v<Index>, "pfor_each runs over an integer range");
  const internal::krel_shared_ptr<internal::group> g(into ? into->get_impl() : nullptr);
  internal::pfor_each_dispatcher<Index, std::decay_t<Body>>::dispatch(g, first, last, std::forward<Body>(body), 1,
                                                                      tuning);
}

}  // namespace krel
