/*
 * Keeps a buffer's arenas in one slot per arena type, beside a flag for whether each slot's data
 * is valid, and records who has acquired the buffer. An arena's own type picks its slot, so both
 * arrays are read by the same index. A refused removal reports the text that to_string builds from
 * them.
 */
#include <krel/internal/buffer/bufferstate.hh>
#include <krel/internal/util/diagnostics.hh>
#include <krel/internal/util/strprintf.hh>
#include <krel/internal/util/throw.hh>

namespace krel::internal {

namespace {
// These operations are declared with the record, and report that header as their site.
constexpr const char* site_file = "include/krel/internal/buffer/bufferstate";
}  // namespace

void bufferstate::designate_as_unique_valid_data_arena(arena* a) {
  const std::uint64_t slot = a->get_type();
  // With nothing valid yet there is nothing to copy, and the arena becomes valid with whatever it
  // holds.
  if (!valid[slot] && any_valid()) {
    arena* source = first_valid_arena();
    if (source == nullptr)
      KREL_THROW_AT(fatal_exception, site_file, 302, "designate_as_unique_valid_data_arena",
                    "designate_as_unique_valid_data_arena(): Expected non-null value for one_valid_arena.");
    copy_valid_data(source, a);
  }
  // Marked before the others are invalidated, so the buffer is never without a valid arena on the
  // way.
  valid[slot] = true;
  for (std::size_t other = 0; other < arena_slots; ++other)
    if (other != slot && valid[other]) invalidate(arenas[other]);
}

void bufferstate::remove_arena(arena* a) {
  arenas[a->get_type()] = nullptr;
  for (arena* x : arenas)
    if (x != nullptr && x->get_bound_to() == a)
      KREL_THROW_AT(fatal_exception, site_file, 352, "remove_arena",
                    "Attempting to delete arena=%p, but another arena=%p is bound to it in bufstate=%s",
                    static_cast<void*>(a), static_cast<void*>(x), to_string().c_str());
}

void bufferstate::add_acquire_requestor(const buffer_acquire_info& entry) {
  requestors.insert(entry);
  switch (entry.device) {
    case executor_device::cpu:
      devices.cpu = true;
      break;
    case executor_device::gpucl:
    case executor_device::gpugl:
      devices.gpu = true;
      break;
    case executor_device::zentrix:
      devices.zentrix = true;
      break;
    // Sets no device flag; the entry in requestors is its only trace.
    case executor_device::gputexture:
      break;
    default:
      KREL_UNREACHABLE_AT(site_file, 540, "add_acquire_requestor", "Unspecified executor_device");
  }
}

std::string bufferstate::to_string() const {
  std::string text = "[";
  for (std::size_t slot = 0; slot < arena_slots; ++slot) {
    std::string binding = "UB";
    if (arenas[slot] != nullptr && arenas[slot]->get_bound_to() != nullptr) {
      // Finds the slot of the arena this one is bound to: bound to slot 0 prints B0. A root in no
      // slot, as while remove_arena reports, prints arena_slots itself.
      std::size_t root_slot = 0;
      while (root_slot < arena_slots && arenas[root_slot] != arenas[slot]->get_bound_to()) ++root_slot;
      binding = strprintf("B%zu", root_slot);
    }
    text += strprintf("%zu=(%p %s %s) ", slot, static_cast<void*>(arenas[slot]), valid[slot] ? "V" : "I",
                      binding.c_str());
  }
  return text + "]";
}

}  // namespace krel::internal
