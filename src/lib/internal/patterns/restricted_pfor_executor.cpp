#include "lib/internal/patterns/restricted_pfor_executor.hh"

#include "lib/internal/patterns/c_callback_loop.hh"

#include <krel/internal/scheduler/placement.hh>
#include <krel/internal/scheduler/runtime_state.hh>
#include <krel/internal/util/assert.hh>
#include <krel/internal/util/cpu_relax.hh>

#include <atomic>
#include <cstddef>
#include <exception>

namespace krel::internal {

namespace {

// The control word: bits 0-7 the sign-offs so far, 8-19 the next index to hand out, 20-31 the
// indices completed. A free slot holds 255, a slot taken for a loop starts at 0.
constexpr std::uint32_t free_slot = 0xFF;
constexpr std::uint32_t exit_mask = 0xFF;
constexpr std::uint32_t one_claim = 0x100;
constexpr unsigned next_index_shift = 8;
constexpr std::uint32_t next_index_mask = 0xFFF;
constexpr unsigned done_shift = 20;
// The largest value of the 12-bit fields: every claim, including one failed claim per participant,
// must fit in the next index, or it would carry into the done count.
constexpr std::uint64_t field_limit = 4095;
constexpr std::uint64_t max_exits = 255;

constexpr std::size_t slot_count = 1024;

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
  if (n < 0) return;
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
  slot.fn = fn;
  slot.data = data;
  slot.count = static_cast<std::uint32_t>(n);
  slot.exits_needed = static_cast<std::uint32_t>(s_token_count + 2);

  // The pushes publish the fields above to the workers that take the tokens (release on push,
  // acquire on pop and steal), so no separate fence is needed.
  const std::uint64_t token = index + 1;
  send_to_runtime(reinterpret_cast<task*>(token), s_token_count);
  execute(token);

  const std::uint32_t count = slot.count;
  while ((slot.control.load(std::memory_order_acquire) >> done_shift) != count) cpu_relax();
  std::exception_ptr failure;
  if (slot.failed.load(std::memory_order_acquire)) {
    failure = std::move(slot.failure);
    slot.failure = nullptr;
    slot.failed.store(false, std::memory_order_relaxed);
  }
  const std::uint32_t exits_needed = slot.exits_needed;
  // Acquire-release: whichever sign-off is last orders every participant's reads of the slot before
  // the slot is freed for its next loop.
  const std::uint32_t before = slot.control.fetch_add(1, std::memory_order_acq_rel);
  if ((before & exit_mask) + 1 == exits_needed) slot.control.store(free_slot, std::memory_order_release);
  if (failure) std::rethrow_exception(failure);
}

void restricted_pfor_executor::execute(std::uint64_t token) {
  KREL_ASSERT(token >= 1 && token <= max_token, "a work token names a slot");
  pfor_slot& slot = s_table.load(std::memory_order_acquire)->slots[token - 1];
  // Read before the sign-off: afterwards the slot may already carry the next loop.
  const loop_callback fn = slot.fn;
  void* const data = slot.data;
  const std::uint32_t count = slot.count;
  const std::uint32_t exits_needed = slot.exits_needed;

  std::uint32_t completed = 0;
  for (;;) {
    // Only the claimed value matters: relaxed.
    const std::uint32_t index =
        (slot.control.fetch_add(one_claim, std::memory_order_relaxed) >> next_index_shift) & next_index_mask;
    if (index >= count) break;
    try {
      fn(data, static_cast<int>(index));
    } catch (...) {
      // The index counts as done, so that the caller's spin ends; the caller rethrows the first.
      if (!slot.failed.exchange(true, std::memory_order_relaxed)) slot.failure = std::current_exception();
    }
    ++completed;
  }
  // One addition changes the done count and the exit count together. Release: the iterations'
  // writes (and a recorded failure) reach the caller, whose spin reads with acquire.
  const std::uint32_t before =
      slot.control.fetch_add((completed << done_shift) + 1, std::memory_order_acq_rel);
  if ((before & exit_mask) + 1 == exits_needed) slot.control.store(free_slot, std::memory_order_release);
}

void restricted_pfor_executor::pfor_each_fail_safe(loop_callback fn, void* data, int n) {
  run_c_callback_loop(fn, data, 0, n);
}

}  // namespace krel::internal
