#pragma once

// Every block of the task allocator is preceded by a header that names the pool it belongs to, so
// that a release needs nothing but the block's address:
//
//   block_header* header = header_of(block);
//   header->owner->deallocate(block, my_allocator_id);

#include <cstddef>
#include <string>

namespace krel::internal::allocatorinternal {

class pool;

struct block_header {
  block_header* next_free;  // the next free block while the block is free; meaningless while in use
  pool* owner;
};
static_assert(sizeof(block_header) == 16, "blocks start 16 bytes after their header");

inline block_header* header_of(void* block) {
  return reinterpret_cast<block_header*>(static_cast<char*>(block) - sizeof(block_header));
}

inline void* block_of(block_header* header) { return reinterpret_cast<char*>(header) + sizeof(block_header); }

// Where blocks go back to.
class pool {
 public:
  virtual ~pool();
  // The releasing thread's allocator id is read from its per-thread record.
  virtual void deallocate(void* block) = 0;
  virtual void deallocate(void* block, std::size_t allocator_id) = 0;
  virtual std::string to_string() const = 0;

 protected:
  constexpr pool() = default;
  pool(const pool&) = default;
  pool& operator=(const pool&) = default;
};

// The owner of heap arrays made by task_allocator::allocate_default: a release frees the array,
// which starts at the header.
class default_allocator final : public pool {
 public:
  constexpr default_allocator() = default;
  ~default_allocator() override;
  void deallocate(void* block) override;
  void deallocate(void* block, std::size_t allocator_id) override;
  std::string to_string() const override;  // "DEFAULT"
};

}  // namespace krel::internal::allocatorinternal
