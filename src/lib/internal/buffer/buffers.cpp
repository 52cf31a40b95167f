/*
 * Lets requestors share a buffer as readers or hold it alone as a writer, and keeps its arenas
 * coherent meanwhile. A request takes the state's mutex, looks for a conflicting entry, registers
 * its own, then finds or makes an arena and brings it up to date. Registration and preparation can
 * be done in one step or in two, with the entry pending in between. release_action() erases the
 * entry, which is what lets a refused requestor succeed on a later try; nothing here waits for a
 * buffer to become free.
 */
#include "lib/internal/buffer/default_safe_bufferpolicy.hh"

#include <krel/internal/buffer/entry_points.hh>
#include <krel/internal/util/diagnostics.hh>
#include <krel/internal/util/never_destroyed.hh>
#include <krel/internal/util/throw.hh>

#include <mutex>

namespace krel::internal {

namespace {

constexpr const char* site_file = "src/lib/internal/buffer/buffers";

// The entry that keeps `access` from being granted now, or null. A writer needs the buffer alone,
// so any entry blocks it, the lowest first; a reader is blocked by the lowest entry that is not a
// reader. The requestor's own entry counts like any other.
const buffer_acquire_info* find_blocker(const bufferstate& state, action_t access) {
  if (access != action_t::read) return state.requestors.empty() ? nullptr : &*state.requestors.begin();
  for (const buffer_acquire_info& entry : state.requestors)
    if (entry.access != buffer_acquire_info::read_access) return &entry;
  return nullptr;
}

std::set<buffer_acquire_info>::iterator find_entry(bufferstate& state, const void* requestor) {
  // Only the requestor matters in this key; the other fields are fillers, so the lookup depends on
  // the set being ordered by requestor alone.
  return state.requestors.find(buffer_acquire_info{requestor, executor_device::undefined, 0, false, nullptr});
}

void replace_entry(bufferstate& state, std::set<buffer_acquire_info>::iterator entry,
                   const buffer_acquire_info& successor) {
  // Elements of a std::set cannot be changed in place, so the entry is erased and its successor
  // inserted. erase() returns the following position, which serves as the hint and makes the
  // insertion cheap.
  state.requestors.insert(state.requestors.erase(entry), successor);
}

// Constant-initialised and never destroyed: workers may still acquire buffers while exit-time
// handlers run, and a destroyed policy would send their virtual calls to the abstract base.
never_destroyed<default_safe_bufferpolicy> g_policy;

}  // namespace

bufferpolicy* get_current_bufferpolicy() { return &g_policy.value; }

void setup_preallocated_buffer_data(bufferstate* state, void* data, unsigned long size) {
  get_current_bufferpolicy()->create_preallocated_arena(state, data, size);
}

void setup_memregion_buffer_data(bufferstate* state, internal_memregion* region, unsigned long size) {
  get_current_bufferpolicy()->unsafe_create_arena_with_memregion_initial_data(state, region, size);
}

void* get_or_create_host_accessible_data_ptr(bufferstate* state) {
  return get_current_bufferpolicy()->get_host_accessible_arena(state, state->size)->get_ptr();
}

void invalidate_non_host_arenas(bufferstate* state) {
  arena* host = state->arenas[mainmem_arena::arena_type];
  // A host arena that has storage but stale contents is refreshed first, because the loop below
  // marks the other arenas stale, the source of this copy among them.
  if (host != nullptr && host->get_alloc_type() != arena::none && !state->valid[host->get_type()]) {
    if (arena* source = state->first_valid_arena()) state->copy_valid_data(source, host);
  }
  for (arena* other : state->arenas)
    if (other != nullptr && other != host && state->valid[other->get_type()]) state->invalidate(other);
}

arena* default_safe_bufferpolicy::get_host_accessible_arena(bufferstate* state, std::size_t size) {
  arena* host = create_suitable_arena(state, executor_device::cpu);
  if (state->valid[host->get_type()]) return host;
  if (arena* source = state->first_valid_arena()) {
    state->copy_valid_data(source, host);
    return host;
  }
  // No arena is valid, so there is nothing to copy. The host arena gets storage if it has none,
  // and whatever bytes it holds become the buffer's contents.
  if (host->get_alloc_type() == arena::none) host->allocate(size);
  state->designate_as_unique_valid_data_arena(host);
  return host;
}

arena* default_safe_bufferpolicy::create_preallocated_arena(bufferstate* state, void* data, std::size_t size) {
  arena* host = new mainmem_arena(data, size);
  state->arenas[mainmem_arena::arena_type] = host;
  // The caller's data is the buffer's initial content, so a later read finds a valid arena.
  state->valid[mainmem_arena::arena_type] = true;
  return host;
}

arena* default_safe_bufferpolicy::unsafe_create_arena_with_memregion_initial_data(bufferstate* state,
                                                                                  internal_memregion* region,
                                                                                  std::size_t size) {
  // Only a main-memory region gets an arena; the other kinds are reported as unreachable.
  switch (region->get_type()) {
    case internal_memregion::main_memory: {
      arena* over_region = new mainmem_arena();
      over_region->allocate(region, size);
      state->arenas[over_region->get_type()] = over_region;
      state->valid[over_region->get_type()] = true;
      return over_region;
    }
    case internal_memregion::ion_memory:
      KREL_UNREACHABLE_AT(site_file, 421, "unsafe_create_arena_with_memregion_initial_data",
                          "ion support is not enabled");
    case internal_memregion::gl_interop_memory:
      KREL_UNREACHABLE_AT(site_file, 432, "unsafe_create_arena_with_memregion_initial_data",
                          "gl-interop support is not enabled");
    default:
      KREL_UNREACHABLE_AT(site_file, 404, "unsafe_create_arena_with_memregion_initial_data",
                          "none memregion should not have been created");
  }
}

// A conflict is answered with acquired == false and never by waiting. register_only reserves the
// buffer, prepare later supplies the arena for that reservation, and register_and_prepare does
// both under one lock.
acquire_result default_safe_bufferpolicy::request_acquire_action(bufferstate* state, const void* requestor,
                                                                 executor_device device, action_t access,
                                                                 acquire_step step) {
  // The unsigned cast makes a negative value large, so one comparison covers both ends. An unknown
  // access has to stop here, as the switch below has no default and would leave the validity flags
  // untouched.
  if (static_cast<std::uint32_t>(access) > static_cast<std::uint32_t>(action_t::read_write))
    KREL_THROW_AT(api_assert_exception, site_file, 451, "request_acquire_action",
                  "Only acquire actions. FIXME: may action_t should be called acquire_type");
  if (static_cast<std::uint32_t>(step) > static_cast<std::uint32_t>(acquire_step::register_and_prepare))
    KREL_THROW(api_assert_exception, "Unknown acquire step %u", static_cast<unsigned>(step));

  // Held through allocation and copying too, so no other request on this buffer sees an arena that
  // is only partly filled.
  std::lock_guard<std::mutex> hold(state->mutex);
  // No search for a blocker here: the registration has kept conflicting requestors out since it
  // was made, and the search would find the requestor's own entry.
  if (step == acquire_step::prepare) {
    auto entry = find_entry(*state, requestor);
    if (entry == state->requestors.end())
      KREL_THROW(api_assert_exception, "Requestor %p prepares an acquisition it has not registered", requestor);
    buffer_acquire_info prepared = *entry;
    prepared.pending = false;
    replace_entry(*state, entry, prepared);
  } else {
    // A refusal leaves the entries as they were. The blocking requestor is named only if its entry
    // is no longer pending.
    if (const buffer_acquire_info* blocker = find_blocker(*state, access))
      return {false, nullptr, blocker->pending ? nullptr : blocker->requestor};
    // The access is stored one higher than its action_t value, so a registered entry never has the
    // 0 that lookup keys carry. If a later step throws, the entry stays registered, and the caller
    // has to call release_action(), as buffer_acquire_set does.
    state->add_acquire_requestor({requestor, device, static_cast<std::uint32_t>(access) + 1,
                                  step == acquire_step::register_only, nullptr});
    if (step == acquire_step::register_only) return {true, nullptr, nullptr};
  }

  arena* granted = get_suitable_existing_arena(state, device);
  if (granted == nullptr) granted = create_suitable_arena(state, device);
  // An arena without storage gets it in one of two ways: through a copy when some arena is valid,
  // or by a plain allocation of the buffer's size when none is.
  if (granted->get_alloc_type() == arena::none) {
    arena* source = state->valid[granted->get_type()] ? granted : state->first_valid_arena();
    if (source != nullptr)
      state->copy_valid_data(source, granted);
    else
      granted->allocate(state->size);
  }

  switch (access) {
    case action_t::write:
      // The old contents are not wanted: every valid arena, the granted one included, is told
      // that its contents are stale, and the granted one becomes valid as its bytes are.
      for (std::size_t slot = 0; slot < bufferstate::arena_slots; ++slot)
        if (state->valid[slot]) state->invalidate(state->arenas[slot]);
      state->designate_as_unique_valid_data_arena(granted);
      break;
    case action_t::read_write:
      state->designate_as_unique_valid_data_arena(granted);
      break;
    case action_t::read:
      // Reading a buffer nobody has filled is allowed: the granted arena becomes the valid one
      // with the bytes it has, so later readers are served from the same contents.
      if (!state->any_valid()) {
        state->designate_as_unique_valid_data_arena(granted);
      } else if (!state->valid[granted->get_type()]) {
        arena* source = state->first_valid_arena();
        if (source == nullptr)
          KREL_THROW_AT(fatal_exception, site_file, 532, "request_acquire_action",
                        "request_acquire_action(): Expected non-null value for copy_from_arena.");
        state->copy_valid_data(source, granted);
      }
      break;
  }

  // Looked up afresh, because the prepare step may have replaced the entry. The recorded arena
  // tells release_action() whose hook to call and keeps remove_device_arena() from deleting it in
  // use.
  auto entry = find_entry(*state, requestor);
  buffer_acquire_info recorded = *entry;
  recorded.granted_arena = granted;
  replace_entry(*state, entry, recorded);
  return {true, granted, nullptr};
}

void default_safe_bufferpolicy::release_action(bufferstate* state, const void* requestor) {
  std::lock_guard<std::mutex> hold(state->mutex);
  auto entry = find_entry(*state, requestor);
  // Releasing a requestor without an entry does nothing, so cleanup after a failed request can
  // call this without knowing how far the request got.
  if (entry == state->requestors.end()) return;
  // The hook runs before the entry is erased, since it needs the entry's arena and device. A
  // reservation that was never prepared has no arena and skips it.
  if (!entry->pending && entry->granted_arena != nullptr) entry->granted_arena->release_hook(entry->device);
  state->requestors.erase(entry);
}

void default_safe_bufferpolicy::remove_device_arena(bufferstate* state, executor_device device) {
  std::lock_guard<std::mutex> hold(state->mutex);
  arena* removed = get_suitable_existing_arena(state, device);
  if (removed == nullptr) return;
  // A requestor still works on the arena's storage, and its release would call the arena's hook:
  // deleting it now would free memory in use.
  for (const buffer_acquire_info& entry : state->requestors)
    if (entry.granted_arena == removed)
      KREL_THROW(api_exception, "Cannot delete arena=%p: requestor %p still holds it in bufstate=%s",
                 static_cast<void*>(removed), entry.requestor, state->to_string().c_str());
  // The arena leaves the valid flags and the slots before it is deleted, so the state never points
  // to freed memory. Contents that were valid only there are not copied elsewhere first.
  if (state->valid[removed->get_type()]) state->invalidate(removed);
  state->remove_arena(removed);
  delete removed;
}

// Only the cpu case returns, and it gives null while the host slot is empty, which
// request_acquire_action() takes as the sign to create an arena.
arena* default_safe_bufferpolicy::get_suitable_existing_arena(bufferstate* state, executor_device device) {
  constexpr const char* function = "get_suitable_existing_arena";
  switch (device) {
    case executor_device::undefined:
      KREL_THROW_AT(api_assert_exception, site_file, 269, function, "execuctor device is not defined");
    case executor_device::cpu:
      return state->arenas[mainmem_arena::arena_type];
    case executor_device::gpucl:
      KREL_UNREACHABLE_AT(site_file, 284, function, "gpucl not available");
    case executor_device::gpugl:
      KREL_UNREACHABLE_AT(site_file, 291, function, "gpugl not available");
    case executor_device::gputexture:
      KREL_UNREACHABLE_AT(site_file, 298, function, "gputexture not available");
    case executor_device::zentrix:
      KREL_UNREACHABLE_AT(site_file, 305, function, "zentrix not available");
  }
  // Reached only by a value outside the enumeration, as every named device is handled above.
  KREL_UNREACHABLE_AT(site_file, 275, function, "Unspecified executor_device");
}

// Creates the host arena on first need and otherwise returns the one already there. Other devices
// fall through to the lookup, which reports them.
arena* default_safe_bufferpolicy::create_suitable_arena(bufferstate* state, executor_device device) {
  if (device == executor_device::cpu && state->arenas[mainmem_arena::arena_type] == nullptr) {
    arena* host = new mainmem_arena();
    // Stored before allocate(), so that the arena is not lost if the allocation throws.
    state->arenas[mainmem_arena::arena_type] = host;
    host->allocate(state->size);
  }
  return get_suitable_existing_arena(state, device);
}

}  // namespace krel::internal
