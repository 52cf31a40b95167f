#pragma once

// The exceptions that krel reports. Misuse and unrecoverable-but-catchable conditions derive from
// krel::error_exception and carry the source position of the failed check:
//
//   try {
//     a->then(b);                                         // a, b: krel::task_ptr<>
//     b->launch();
//     a->launch();
//     b->wait_for();                                      // rethrows what a and b threw
//   } catch (const krel::aggregate_exception& all) {      // two or more failures
//     for (const std::exception_ptr& one : all.get_exceptions()) handle(one);
//   } catch (const krel::canceled_exception&) {           // canceled without an exception
//   } catch (const krel::error_exception& misuse) {       // for a null b:
//     std::fprintf(stderr, "%s\n", misuse.what());        // "include/krel/task: 71 then(): null task_ptr<>"
//   }

#include <krel/internal/util/cxx17.hh>

#include <krel/internal/util/export.hh>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace krel {

class KREL_API krel_exception : public std::exception {
 public:
  ~krel_exception() override;
  const char* what() const noexcept override = 0;
};

// A failed check: the message, where it failed, and "file: line function(): message" as what().
class KREL_API error_exception : public krel_exception {
 public:
  error_exception(std::string message, const char* file, int line, const char* function);
  ~error_exception() override;
  const char* what() const noexcept override;
  virtual const char* get_message() const noexcept;
  virtual const char* get_file() const noexcept;
  virtual std::uint32_t get_line() const noexcept;
  virtual const char* get_function() const noexcept;
  // The type name of error_exception itself, for every class of the family.
  virtual const char* get_type() const noexcept;

 private:
  std::string m_message;
  std::string m_text;
  std::string m_file;
  std::uint32_t m_line;
  std::string m_function;
  std::string m_type;
};

// A broken rule of use: an operation in the wrong state, conflicting attributes.
class KREL_API api_exception : public error_exception {
 public:
  using error_exception::error_exception;
  ~api_exception() override;
};

// A failure of the platform's thread-specific key calls.
class KREL_API tls_exception : public error_exception {
 public:
  using error_exception::error_exception;
  ~tls_exception() override;
};

// Stands for a cancellation: thrown by waits on canceled work and stored for successors.
class KREL_API canceled_exception : public krel_exception {
 public:
  ~canceled_exception() override;
  const char* what() const noexcept override;
};

// Two or more exceptions of one task or group, in the order they were recorded. It owns its copy
// of the list, so it stays valid after the task or group is gone.
class KREL_API aggregate_exception : public krel_exception {
 public:
  aggregate_exception(const std::vector<std::exception_ptr>& exceptions, std::size_t count);
  ~aggregate_exception() override;
  const char* what() const noexcept override;
  std::size_t get_count() const noexcept { return m_count; }
  const std::vector<std::exception_ptr>& get_exceptions() const noexcept { return *m_exceptions; }

 private:
  std::shared_ptr<const std::vector<std::exception_ptr>> m_exceptions;
  std::size_t m_count;
};

// Thrown inside a task body to end the task as canceled.
class KREL_API abort_task_exception : public krel_exception {
 public:
  explicit abort_task_exception(std::string message);
  ~abort_task_exception() override;
  const char* what() const noexcept override;

 private:
  std::string m_message;
};

class KREL_API gpu_exception : public krel_exception {
 public:
  ~gpu_exception() override;
  const char* what() const noexcept override;
};

class KREL_API zentrix_exception : public krel_exception {
 public:
  ~zentrix_exception() override;
  const char* what() const noexcept override;
};

namespace internal {

// A failed check of an argument or precondition at an interface.
class KREL_API api_assert_exception : public error_exception {
 public:
  using error_exception::error_exception;
  ~api_assert_exception() override;
};

// Start-up, configuration and internal-state errors that are thrown rather than stopped.
class KREL_API fatal_exception : public error_exception {
 public:
  using error_exception::error_exception;
  ~fatal_exception() override;
};

// Unwinds a suspended waiter's thread back to its execution context entry.
class KREL_API shift_exception : public krel_exception {
 public:
  explicit shift_exception(bool flag = false) : m_flag(flag) {}
  ~shift_exception() override;
  const char* what() const noexcept override;
  bool get_flag() const noexcept { return m_flag; }

 private:
  bool m_flag;
};

}  // namespace internal
}  // namespace krel
