#include "lib/internal/patterns/restricted_pfor_executor.hh"
#include "lib/internal/patterns/c_callback_loop.hh"

#include <krel/internal/scheduler/placement.hh>
#include <krel/internal/scheduler/runtime_state.hh>
#include <krel/internal/util/assert.hh>
#include <krel/internal/util/cpu_relax.hh>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <new>

namespace krel::internal {

namespace {

// The control word: bits 0-7 the sign-offs so far, 8-19 the next block to hand out, 20-31 the
// indices completed. A free slot holds 255, a slot taken for a loop starts at 0.
constexpr std::uint32_t free_slot = 0xFF;
constexpr std::uint32_t exit_mask = 0xFF;
constexpr std::uint32_t one_claim = 0x100;
constexpr unsigned next_index_shift = 8;
constexpr std::uint32_t next_index_mask = 0xFFF;
constexpr unsigned done_shift = 20;
// The largest value of the 12-bit fields: every claim, including one failed claim per participant,
// must fit in the next block, or it would carry into the done count.
constexpr std::uint64_t field_limit = 4095;
constexpr std::uint64_t max_exits = 255;

constexpr std::size_t slot_count = 1024;

// A loop's blocks: about this many for each participant, so that uneven indices even out while a
// claim, one addition on the slot's line shared by all participants, comes once per block.
constexpr std::uint64_t blocks_per_participant = 8;

// One cache line per slot: loops that run at once use neighbouring slots.
struct alignas(64) pfor_slot {
  // Changed by every participant with atomic read-modify-writes; taken by compare-and-swap and freed
  // by a release store.
  std::atomic<std::uint32_t> control{free_slot};
  // Written by the slot's caller after taking it and before posting the tokens (the queue's push
  // publishes them), read-only until the slot is free again.
  loop_callback fn = nullptr;
  void* data = nullptr;
  std::uint32_t count = 0;
  std::uint32_t block = 0;  // the indices a claim hands out
  std::uint32_t exits_needed = 0;
  // The first exception an index threw: claimed by the exchange, written by its winner before its
  // sign-off (release), taken by the caller after its spin (acquire) and before its own sign-off.
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
};

struct slot_table {
  pfor_slot slots[slot_count];
  // Read and written back by callers, relaxed: callers that race may pick the same slot, and the
  // taking compare-and-swap lets one of them have it.
  std::atomic<std::uint64_t> sequence{0};
};

// Written by start-up and shut-down, read by every loop.
std::atomic<slot_table*> s_table{nullptr};
// Fixed by init (start-up, before any worker runs), read-only afterwards.
std::uint64_t s_token_count = 0;

}  // namespace

void restricted_pfor_executor::init() {
  s_token_count = g_cpu_num_exec_ctx - 1;
  s_table.store(new slot_table, std::memory_order_release);
}

void restricted_pfor_executor::shutdown() { delete s_table.exchange(nullptr, std::memory_order_acq_rel); }

void restricted_pfor_executor::pfor_each(loop_callback fn, void* data, int n) {
  if (n <= 0) return;
  slot_table* const table = s_table.load(std::memory_order_acquire);
  // The packed fields bound the loops a slot can carry.
  if (table == nullptr || static_cast<std::uint64_t>(n) + s_token_count + 1 > field_limit ||
      s_token_count + 2 > max_exits) {
    pfor_each_fail_safe(fn, data, n);
    return;
  }

  const std::uint64_t sequence = table->sequence.load(std::memory_order_relaxed) + 1;
  table->sequence.store(sequence, std::memory_order_relaxed);
  const std::size_t index = sequence % slot_count;
  pfor_slot& slot = table->slots[index];
  std::uint32_t expected = free_slot;
  // A busy slot is never waited for.
  if (!slot.control.compare_exchange_strong(expected, 0, std::memory_order_acquire, std::memory_order_relaxed)) {
    pfor_each_fail_safe(fn, data, n);
    return;
  }
  // A token for each block beyond the first, up to one for each execution context beside the
  // caller's: a participant beyond that would find nothing to claim.
  const auto count = static_cast<std::uint64_t>(n);
  const std::uint64_t block = std::max<std::uint64_t>(1, count / ((s_token_count + 1) * blocks_per_participant));
  const std::uint64_t tokens = std::min(s_token_count, (count - 1) / block);
  slot.fn = fn;
  slot.data = data;
  slot.count = static_cast<std::uint32_t>(count);
  slot.block = static_cast<std::uint32_t>(block);
  slot.exits_needed = static_cast<std::uint32_t>(tokens + 2);

  // The pushes publish the fields above to the workers that take the tokens (release on push,
  // acquire on pop and steal), so no separate fence is needed. The wake step comes with them and
  // wakes as many sleepers as there are tokens; without a token there is nothing a sleeper could
  // find, so no wake step is needed.
  const std::uint64_t token = index + 1;
  bool all_posted = true;
  if (tokens != 0) {
    try {
      send_to_runtime(reinterpret_cast<task*>(token), tokens);
    } catch (const std::bad_alloc&) {
      // Some tokens may be queued, and nobody can tell how many. The caller runs its share and waits
      // for every index below, as always, so a token taken after it has returned finds nothing to
      // claim and only signs off; the slot is never freed, since the sign-offs of the tokens that
      // were not posted never come (a later loop that picks it takes the fail-safe path).
      all_posted = false;
    }
  }
  execute(token);

  while ((slot.control.load(std::memory_order_acquire) >> done_shift) != count) cpu_relax();
  std::exception_ptr failure;
  if (slot.failed.load(std::memory_order_acquire)) {
    failure = std::move(slot.failure);
    slot.failure = nullptr;
    slot.failed.store(false, std::memory_order_relaxed);
  }
  // Acquire-release: whichever sign-off is last orders every participant's reads of the slot before
  // the slot is freed for its next loop.
  const std::uint32_t before = slot.control.fetch_add(1, std::memory_order_acq_rel);
  if (all_posted && (before & exit_mask) + 1 == tokens + 2) slot.control.store(free_slot, std::memory_order_release);
  if (failure) std::rethrow_exception(failure);
}

void restricted_pfor_executor::execute(std::uint64_t token) {
  KREL_ASSERT(token >= 1 && token <= max_token, "a work token names a slot");
  pfor_slot& slot = s_table.load(std::memory_order_acquire)->slots[token - 1];
  // Read before the sign-off: afterwards the slot may already carry the next loop.
  const loop_callback fn = slot.fn;
  void* const data = slot.data;
  const std::uint32_t count = slot.count;
  const std::uint32_t block = slot.block;
  const std::uint32_t exits_needed = slot.exits_needed;

  std::uint32_t completed = 0;
  for (;;) {
    // Only the claimed value matters: relaxed.
    const std::uint32_t claimed =
        (slot.control.fetch_add(one_claim, std::memory_order_relaxed) >> next_index_shift) & next_index_mask;
    // Counted in blocks, which cannot overflow: the claims, failed ones included, fit the field.
    if (claimed >= (count + block - 1) / block) break;
    const std::uint32_t end = std::min(count, (claimed + 1) * block);
    for (std::uint32_t index = claimed * block; index != end; ++index) {
      try {
        fn(data, static_cast<int>(index));
      } catch (...) {
        // The index counts as done, so that the caller's spin ends; the caller rethrows the first.
        if (!slot.failed.exchange(true, std::memory_order_relaxed)) slot.failure = std::current_exception();
      }
    }
    completed += end - claimed * block;
  }
  // One addition changes the done count and the exit count together. Release: the iterations'
  // writes (and a recorded failure) reach the caller, whose spin reads with acquire.
  const std::uint32_t before =
      slot.control.fetch_add((completed << done_shift) + 1, std::memory_order_acq_rel);
  if ((before & exit_mask) + 1 == exits_needed) slot.control.store(free_slot, std::memory_order_release);
}

namespace {

// The fail-safe path's callback: like a participant of a slot, it records the first exception of
// an index and goes on with the next, so that every index runs on both paths.
struct first_failure {
  loop_callback fn;
  void* data;
  std::atomic<bool> failed{false};
  std::exception_ptr failure;

  static void call(void* self, int index) {
    auto* loop = static_cast<first_failure*>(self);
    try {
      loop->fn(loop->data, index);
    } catch (...) {
      // The winner's write reaches the caller with the count of indices run, which its
      // participant publishes (release) and the loop's caller reads (acquire) before it returns.
      if (!loop->failed.exchange(true, std::memory_order_relaxed)) loop->failure = std::current_exception();
    }
  }
};

}  // namespace

void restricted_pfor_executor::pfor_each_fail_safe(loop_callback fn, void* data, int n) {
  first_failure loop{fn, data};
  run_c_callback_loop(&first_failure::call, &loop, 0, n);
  if (loop.failure) std::rethrow_exception(loop.failure);
}

}  // namespace krel::internal
