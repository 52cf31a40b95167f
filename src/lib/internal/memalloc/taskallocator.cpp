#include <krel/internal/memalloc/fixed_pool_set.hh>
#include <krel/internal/memalloc/taskallocator.hh>
#include <krel/internal/util/cpu_relax.hh>
#include <krel/internal/util/throw.hh>
#include <krel/internal/util/tls.hh>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace krel::internal {

namespace {

using allocatorinternal::block_header;
using allocatorinternal::thread_local_allocator;

constexpr const char* site_file = "src/lib/internal/memalloc/taskallocator";

constexpr int not_initialized = 0;
constexpr int initialized = 1;
constexpr int shut_down = 2;

// Everything here is constant-initialised: start-up may run before this file's initialisers.

// Guards the state's changes, init, shutdown, and every release of a pool block by an application
// thread. 0 free, 1 held.
std::atomic<std::uint8_t> g_spin{0};

// Written under g_spin by init and shutdown. Read without it when allocating (acquire, with init's
// release: a thread that finds the pools open sees what start-up did before it), and relaxed when
// releasing: the pools' releases come before shut-down, which comes after the runtime's threads
// have stopped, and a heap block's release depends on nothing that shut-down frees.
std::atomic<int> g_state{not_initialized};

// Slot i holds the pools of allocator id i, or null. Written by the id's own thread when it first
// allocates (no lock: only that thread writes its slot, and only while the state is initialised)
// and by shutdown under g_spin; read by that thread and by shutdown.
thread_local_allocator* g_table[task_allocator::pooled_allocator_ids] = {};

class spin_guard {
 public:
  spin_guard() {
    // Acquire: what the previous holder did under the byte is visible to us.
    while (g_spin.exchange(1, std::memory_order_acquire) != 0)
      while (g_spin.load(std::memory_order_relaxed) != 0) cpu_relax();
  }
  ~spin_guard() { g_spin.store(0, std::memory_order_release); }
  spin_guard(const spin_guard&) = delete;
  spin_guard& operator=(const spin_guard&) = delete;
};

bool has_pools(const tls::info* self) {
  return self->kind != tls::thread_kind::foreign && g_state.load(std::memory_order_acquire) == initialized;
}

// The path of application threads, and of every thread outside the initialised state: a heap
// block. Heap blocks belong to the default allocator, which is never destroyed, so nothing that
// shut-down frees is touched here and the spin byte is not needed to order this against it: an
// allocation that still sees the state initialised comes before shut-down, one that sees it shut
// down fails as it would after taking the byte. The byte serialised every application thread's
// allocation for nothing else.
void* allocate_shared(std::size_t size) {
  if (g_state.load(std::memory_order_acquire) == shut_down)
    KREL_THROW_AT(fatal_exception, site_file, 128, "allocate", "KREL has been shutdown already.");
  return task_allocator::allocate_default(size);
}

bool is_heap_block(void* block) {
  return allocatorinternal::header_of(block)->owner == &thread_local_allocator::s_default_allocator.value;
}

// The owner's release of the block. A block's owner is the default allocator or a pool set, the
// only kinds of pool there are: the call goes to it without the virtual dispatch.
void release_to_owner(void* block, std::size_t allocator_id) {
  if (is_heap_block(block)) {
    thread_local_allocator::s_default_allocator.value.deallocate(block, allocator_id);
  } else {
    static_cast<allocatorinternal::thread_local_fixed_pool_set*>(allocatorinternal::header_of(block)->owner)
        ->deallocate(block, allocator_id);
  }
}

void free_sets() {
  for (thread_local_allocator*& slot : g_table) {
    delete slot;
    slot = nullptr;
  }
}

}  // namespace

static_assert(alignof(std::max_align_t) >= task_allocator::heap_block_alignment &&
                  sizeof(block_header) % task_allocator::heap_block_alignment == 0,
              "heap blocks keep the heap's 16-byte alignment");
static_assert(allocatorinternal::linkedlist_pool::block_size % task_allocator::block_alignment == 0 &&
                  allocatorinternal::linkedlist_pool::slab_alignment % task_allocator::block_alignment == 0,
              "pool blocks are 8-aligned");

// The sets of the ids below 2 * count + 3 are not made here but, like those of the later ids, by
// their own threads at their first allocation (allocate). A set starts with no allocation and no
// release counted, one pool and its whole slab free, wherever it is made, so its owner gets the
// same blocks in the same order and its text form reads the same; only the slab's memory, and a
// failure to get it, come at the first allocation instead. A start-up that makes them all touches
// 2 * count + 3 slabs page by page (450 KiB on 15 cores) that a process whose threads never make a
// task never uses.
void task_allocator::init(std::size_t count) {
  static_cast<void>(count);
  const spin_guard guard;
  if (g_state.load(std::memory_order_relaxed) != not_initialized)
    KREL_THROW_AT(fatal_exception, site_file, 69, "init", "Task allocator was already initialized");
  g_state.store(initialized, std::memory_order_release);
}

void* task_allocator::allocate(std::size_t size) {
  const tls::info* self = tls::get_info();
  if (!has_pools(self)) return allocate_shared(size);
  if (self->allocator_id >= pooled_allocator_ids) return allocate_default(size);
  thread_local_allocator*& mine = g_table[self->allocator_id];
  if (mine == nullptr) mine = new thread_local_allocator(self->allocator_id);
  if (size > allocatorinternal::linkedlist_pool::largest_object) return allocate_default(size);
  return mine->set().allocate();
}

void* task_allocator::allocate_heap(std::size_t size) {
  return has_pools(tls::get_info()) ? allocate_default(size) : allocate_shared(size);
}

void* task_allocator::allocate_default(std::size_t size) {
  if (size > SIZE_MAX - sizeof(block_header)) throw std::bad_alloc();
  auto* header = static_cast<block_header*>(std::malloc(size + sizeof(block_header)));
  if (header == nullptr) throw std::bad_alloc();
  header->next_free = nullptr;
  header->owner = &thread_local_allocator::s_default_allocator.value;
  return allocatorinternal::block_of(header);
}

void task_allocator::deallocate(void* block) {
  if (g_state.load(std::memory_order_relaxed) == shut_down) return;
  const tls::info* self = tls::get_info();
  // A heap block goes back to the heap, whatever the state does meanwhile (allocate_shared); a
  // pool block released by an application thread takes the spin byte, under which shut-down frees
  // the pools.
  if (self->kind != tls::thread_kind::foreign || is_heap_block(block)) {
    release_to_owner(block, self->allocator_id);
    return;
  }
  const spin_guard guard;
  if (g_state.load(std::memory_order_relaxed) != shut_down) release_to_owner(block, self->allocator_id);
}

void task_allocator::shutdown() {
  const spin_guard guard;
  if (g_state.load(std::memory_order_relaxed) != initialized)
    KREL_THROW_AT(fatal_exception, site_file, 98, "shutdown", "Task allocator was not initialized");
  // Relaxed: the threads that read it without g_spin have stopped, or are this one.
  g_state.store(shut_down, std::memory_order_relaxed);
  free_sets();
}

}  // namespace krel::internal
