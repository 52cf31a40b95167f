#pragma once

// Arenas: the places where a buffer's bytes live. A buffer state keeps at most one arena per arena
// type (its slot index) and copies the contents between them as devices need them. Main memory,
// type 0, is the only type provided here.
//
//   mainmem_arena host;                      // no storage yet
//   host.allocate(64);                       // owned storage of 64 bytes
//   mainmem_arena view;
//   view.bind_allocate(&host);               // shares host's storage
//   mainmem_arena copy(application_data, 64);  // external: never freed by the arena
//   copy_arenas(&host, &copy);               // 64 bytes from host into the application's memory
//
// Arenas hold no lock: they are used under their buffer state's mutex, or by callers that
// serialise every access to the buffer.

#include <krel/internal/buffer/executor_device.hh>
#include <krel/internal/util/throw.hh>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace krel::internal {

// An application object that describes memory the application already has. The library uses
// only its type and its base address.
class internal_memregion {
 public:
  enum region_type : int { main_memory = 1, ion_memory = 2, gl_interop_memory = 3 };

  virtual ~internal_memregion() = default;
  // main_memory, ion_memory or gl_interop_memory; any other value stands for no memory.
  virtual int get_type() const = 0;
  virtual void* get_base_address() const = 0;
};

class arena {
 public:
  enum alloc_kind : std::uint32_t {
    none = 0,      // no storage
    owned = 1,     // from malloc, freed by the arena
    external = 2,  // the application's or a region's memory, never freed by the arena
    bound = 3,     // the storage of another arena, shared
  };

  explicit arena(std::uint64_t type) : m_type(type) {}
  arena(std::uint64_t type, void* data, std::size_t size)
      : m_size(size), m_type(type), m_alloc_type(external), m_data(data) {}
  arena(const arena&) = delete;
  arena& operator=(const arena&) = delete;

  // The order of the virtual operations is part of the interface with the applications' arena
  // types: keep it.
  virtual void allocate(internal_memregion*, std::size_t) {
    KREL_THROW_AT(fatal_exception, "include/krel/internal/buffer/arena", 97, "allocate",
                  "Calling allocate method of base class arena");
  }
  virtual bool allocate(std::size_t size) = 0;
  virtual void bind_allocate(arena*) {
    KREL_THROW_AT(fatal_exception, "include/krel/internal/buffer/arena", 103, "bind_allocate",
                  "Calling bind_allocate method of base class arena");
  }
  virtual void deallocate() = 0;
  virtual void spare_hook() {}
  // Called when a requestor that was granted this arena releases it.
  virtual void release_hook(executor_device) {}
  virtual void copy_from(arena* source) { do_copy_from(source); }
  virtual void copy_to(arena* target) { do_copy_to(target); }
  virtual void* get_ptr() {
    KREL_THROW_AT(fatal_exception, "include/krel/internal/buffer/arena", 121, "get_ptr",
                  "Calling get_ptr() method of base class arena");
  }
  virtual std::uint64_t get_type() const { return m_type; }
  virtual alloc_kind get_alloc_type() const { return m_alloc_type; }
  // Called each time the buffer state clears this arena's valid flag.
  virtual void invalidate_hook() {}
  virtual bool is_cacheable() {
    KREL_THROW_AT(fatal_exception, "include/krel/internal/buffer/arena", 151, "is_cacheable",
                  "is_cacheable() is currently only supported for ion_arena");
  }
  virtual ~arena() = default;

  std::size_t get_size() const { return m_size; }
  // For a bound arena, the root arena whose storage it shares; null otherwise.
  arena* get_bound_to() const { return m_bound_to; }

 protected:
  virtual void do_copy_from(arena* source) = 0;
  virtual void do_copy_to(arena* target) = 0;

  std::size_t m_size = 0;
  std::uint64_t m_type;
  alloc_kind m_alloc_type = none;
  arena* m_bound_to = nullptr;  // always a root: an arena that is not bound itself
  void* m_data = nullptr;
};

// Ordinary process memory, arena type 0.
class mainmem_arena : public arena {
 public:
  static constexpr std::uint64_t arena_type = 0;

  mainmem_arena() : arena(arena_type) {}
  mainmem_arena(void* data, std::size_t size) : arena(arena_type, data, size) {}

  ~mainmem_arena() override {
    if (m_alloc_type == owned) std::free(m_data);
  }

  void allocate(internal_memregion* region, std::size_t size) override {
    m_data = region->get_base_address();
    m_size = size;
    m_alloc_type = external;
  }

  // Throws std::bad_alloc when malloc fails; the size and the kind stay as they were.
  bool allocate(std::size_t size) override {
    m_data = std::malloc(size);
    if (m_data == nullptr) throw std::bad_alloc();
    m_size = size;
    m_alloc_type = owned;
    return true;
  }

  void bind_allocate(arena* other) override {
    m_data = other->get_ptr();
    m_size = other->get_size();
    m_alloc_type = bound;
    m_bound_to = other->get_bound_to() != nullptr ? other->get_bound_to() : other;
  }

  // The size stays: a later get_ptr gives the arena owned storage of that size again.
  void deallocate() override {
    if (m_alloc_type == owned) std::free(m_data);
    if (m_alloc_type == bound) m_bound_to = nullptr;
    m_data = nullptr;
    m_alloc_type = none;
  }

  // An arena without storage, or an external one over a null address, gets owned storage of its
  // size here.
  void* get_ptr() override {
    if (m_alloc_type == bound) return m_bound_to->get_ptr();
    if (m_data == nullptr) allocate(m_size);
    return m_data;
  }

 protected:
  // Moves this arena's size in bytes; the source is at least that long (all arenas of a buffer
  // have the buffer's size). Arenas that share their storage copy nothing.
  void do_copy_from(arena* source) override {
    if (m_alloc_type == bound && m_bound_to == source) return;
    void* target_bytes = get_ptr();
    void* source_bytes = source->get_ptr();
    if (target_bytes == source_bytes) return;
    std::memcpy(target_bytes, source_bytes, m_size);
  }

  void do_copy_to(arena* target) override { target->copy_from(this); }
};

// Copies the source's contents into the target, giving the target storage of the source's size
// first when it has none.
inline void copy_arenas(arena* source, arena* target) {
  if (source->get_type() != mainmem_arena::arena_type)
    KREL_THROW_AT(fatal_exception, "include/krel/internal/buffer/arena", 530, "copy_arenas",
                  "Source Arena is of unsupported type");
  if (target->get_type() != mainmem_arena::arena_type)
    KREL_THROW_AT(fatal_exception, "include/krel/internal/buffer/arena", 260, "copy_arenas",
                  "Destination Arena is of unsupported type");
  if (target->get_alloc_type() == arena::none) target->allocate(source->get_size());
  target->copy_from(source);
}

}  // namespace krel::internal
