#pragma once

// What the buffer tests share: the text of the exception an operation throws, an arena that counts
// its hooks, and a memory region of a chosen type.

#include <krel/exception.hh>
#include <krel/internal/buffer/arena.hh>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace krel_test {

// what() of the exception of type Exception that `operation` throws; empty when it throws none.
template <typename Exception, typename Operation>
std::string what_thrown(Operation operation) {
  try {
    operation();
  } catch (const Exception& thrown) {
    return thrown.what();
  }
  return {};
}

// A main-memory arena that records its hooks, in order, in a log that outlives it.
struct hook_log {
  std::vector<std::string> calls;
};

class counting_arena : public krel::internal::mainmem_arena {
 public:
  counting_arena(hook_log& log, const char* name) : m_log(log), m_name(name) {}
  ~counting_arena() override { m_log.calls.push_back(m_name + ".destroyed"); }
  void invalidate_hook() override { m_log.calls.push_back(m_name + ".invalidate"); }
  void release_hook(krel::internal::executor_device device) override {
    m_log.calls.push_back(m_name + ".release " + std::to_string(static_cast<unsigned>(device)));
  }

  int copies = 0;  // the copies into this arena that moved bytes or found nothing to move

 protected:
  void do_copy_from(krel::internal::arena* source) override {
    ++copies;
    mainmem_arena::do_copy_from(source);
  }

 private:
  hook_log& m_log;
  std::string m_name;
};

// An arena of another type (slot `type`): the library provides none, but the record and the
// policy's validity rules are written for several.
class foreign_arena : public counting_arena {
 public:
  foreign_arena(hook_log& log, const char* name, std::uint64_t type = 1) : counting_arena(log, name), m_type(type) {}
  std::uint64_t get_type() const override { return m_type; }

 private:
  std::uint64_t m_type;
};

class test_region : public krel::internal::internal_memregion {
 public:
  test_region(int type, void* base) : m_type(type), m_base(base) {}
  int get_type() const override { return m_type; }
  void* get_base_address() const override { return m_base; }

 private:
  int m_type;
  void* m_base;
};

}  // namespace krel_test
