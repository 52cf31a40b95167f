#pragma once

// Parallel loops: the body runs once for every index of [first, last), on the calling thread and
// on the runtime's workers. The calling thread starts alone; after a microsecond, or after its first
// chunk of indices when that takes longer, it brings in as many worker tasks as the rest of the
// range pays for at its pace, up to P - 1 (the tuner's P) and one for each chunk beyond the first,
// and splits the rest into one share for each of them and itself. Each participant runs its share
// in blocks that grow from the tuner's chunk size, and one that is done, or that starts late, takes
// half of what another has not claimed yet (work stealing) when that is worth more than a steal
// costs, so uneven bodies rebalance. A loop whose bodies grow heavier brings in more worker tasks
// as it goes. The call returns when every index has run; a worker task that starts later finds
// nothing left and ends.
//
//   #include <krel/krel.hh>
//
//   std::vector<float> out(in.size());
//   krel::pfor_each(0, in.size(), [&](std::size_t i) { out[i] = std::sqrt(in[i]); });
//
//   krel::group_ptr work = krel::create_group("work");
//   krel::pfor_each(work, 0, rows, [&](int r) { blur_row(r); });
//   // work->cancel() from another thread stops the loop: it throws krel::canceled_exception
//
//   krel::pfor_each(0, n, cheap_body, krel::pattern::tuner(krel::pattern::tuner().degree_of_concurrency, 4096));
//
// The two ends may have different integer types: the indices have their common type, and both
// ends must fit it (krel::internal::api_assert_exception otherwise, as for pfor_each(-1, v.size())).
// The body is called as body(i) with an index of that type and returns void.
//
// What the body threw is rethrown once the loop has finished, several exceptions as a
// krel::aggregate_exception. A body that throws ends its participant's part: the indices of its
// share that no other participant takes over do not run. Canceling the group stops the loop at the
// participants' next blocks: a loop that did not run every index then throws
// krel::canceled_exception (or what the bodies threw), whatever its number of participants, and
// one that ran every index returns normally.
//
// A loop started inside the body of another runs serially, in index order, on the calling thread.

#include <krel/internal/util/cxx17.hh>

#include <krel/group.hh>
#include <krel/internal/patterns/adaptive_loop.hh>
#include <krel/tuner.hh>

#include <type_traits>
#include <utility>

namespace krel {

namespace internal {

// `value` as an index of the loop's type; refuses a negative end of a loop whose index type is
// unsigned, the one value that a common type of two integer types may not hold.
template <typename Index, typename End>
Index loop_end(End value) {
  if constexpr (std::is_signed_v<End> && std::is_unsigned_v<Index>) {
    if (value < 0) {
      throw api_assert_exception("the ends of a pfor_each range must fit their common index type",
                                 "include/krel/pfor_each", __LINE__, __func__);
    }
  }
  return static_cast<Index>(value);
}

template <typename First, typename Last, typename Body>
void run_pfor_each(const krel_shared_ptr<group>& g, First first, Last last, Body&& body,
                   const pattern::tuner& tuning) {
  constexpr bool integral = std::is_integral_v<First> && std::is_integral_v<Last>;
  static_assert(integral, "pfor_each runs over an integer range");
  if constexpr (integral) {
    using index = std::common_type_t<First, Last>;
    using body_type = std::decay_t<Body>;
    if constexpr (check_loop_entry<index, body_type>()) {
      pfor_each_dispatcher<index, body_type>::dispatch(g, loop_end<index>(first), loop_end<index>(last),
                                                       std::forward<Body>(body), 1, tuning);
    }
  }
}

}  // namespace internal

template <typename First, typename Last, typename Body>
void pfor_each(First first, Last last, Body&& body, const pattern::tuner& tuning = pattern::tuner()) {
  internal::run_pfor_each(nullptr, first, last, std::forward<Body>(body), tuning);
}

// The same with the loop's tasks in the group as well: canceling it stops the loop. (Only for
// numbers as ends, so that pfor_each(0, n, body, tuning) never takes its 0 for a null group.)
template <typename First, typename Last, typename Body,
          typename = std::enable_if_t<std::is_arithmetic_v<First> && std::is_arithmetic_v<Last>>>
void pfor_each(const group_ptr& into, First first, Last last, Body&& body,
               const pattern::tuner& tuning = pattern::tuner()) {
  const internal::krel_shared_ptr<internal::group> g(into ? into->get_impl() : nullptr);
  internal::run_pfor_each(g, first, last, std::forward<Body>(body), tuning);
}

}  // namespace krel
