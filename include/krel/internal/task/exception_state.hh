#pragma once

// The exceptions recorded for a task or a group, in the order they were added. A task or group owns
// at most one, made on the first addition under the owner's lock bit.
//
//   std::unique_ptr<exception_state> recorded;
//   if (!recorded) recorded = std::make_unique<exception_state>();
//   recorded->add(error);
//   recorded->rethrow();   // the one exception, or an aggregate_exception over a copy of all

#include <krel/exception.hh>
#include <krel/internal/util/export.hh>

#include <cstddef>
#include <exception>
#include <memory>
#include <vector>

namespace krel::internal {

class KREL_API exception_state {
 public:
  void add(const std::exception_ptr& error) { m_exceptions.push_back(error); }

  // Appends copies of all of other's exceptions, in order; other must not be null.
  void propagate(const std::unique_ptr<exception_state>& other) {
    m_exceptions.insert(m_exceptions.end(), other->m_exceptions.begin(), other->m_exceptions.end());
  }

  // Rethrows the one stored exception, or throws an aggregate_exception that owns a copy of the list.
  void rethrow() const {
    if (m_exceptions.size() == 1) std::rethrow_exception(m_exceptions.front());
    if (m_exceptions.size() > 1) throw aggregate_exception(m_exceptions, m_exceptions.size());
  }

  std::size_t size() const { return m_exceptions.size(); }
  const std::vector<std::exception_ptr>& exceptions() const { return m_exceptions; }

 private:
  std::vector<std::exception_ptr> m_exceptions;
};

}  // namespace krel::internal
