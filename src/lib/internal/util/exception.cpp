// Key functions of the exception classes: one vtable and one type_info for every class, defined
// here, so that an application's catch clause matches what the library throws.

#include <krel/exception.hh>
#include <krel/internal/util/demangler.hh>
#include <krel/internal/util/strprintf.hh>

#include <typeinfo>

namespace krel {

krel_exception::~krel_exception() = default;

error_exception::error_exception(std::string message, const char* file, int line, const char* function)
    : m_message(std::move(message)),
      m_text(internal::strprintf("%s: %u %s(): %s", file, static_cast<unsigned>(line), function,
                                 m_message.c_str())),
      m_file(file),
      m_line(static_cast<std::uint32_t>(line)),
      m_function(function),
      m_type(internal::demangler::do_work(typeid(error_exception))) {}

error_exception::~error_exception() = default;
// Like the other text getters of this class, it points into a string the exception owns, so the
// pointer must not outlive the object.
const char* error_exception::what() const noexcept { return m_text.c_str(); }
const char* error_exception::get_message() const noexcept { return m_message.c_str(); }
const char* error_exception::get_file() const noexcept { return m_file.c_str(); }
std::uint32_t error_exception::get_line() const noexcept { return m_line; }
const char* error_exception::get_function() const noexcept { return m_function.c_str(); }
const char* error_exception::get_type() const noexcept { return m_type.c_str(); }

api_exception::~api_exception() = default;
tls_exception::~tls_exception() = default;

canceled_exception::~canceled_exception() = default;
// A string literal, so the pointer stays valid after the exception is gone.
const char* canceled_exception::what() const noexcept { return "canceled exception"; }

// The list is copied once into shared, constant storage, so copies of the exception can share it.
// The count is stored as given and isn't checked against the list's size.
aggregate_exception::aggregate_exception(const std::vector<std::exception_ptr>& exceptions, std::size_t count)
    : m_exceptions(std::make_shared<const std::vector<std::exception_ptr>>(exceptions)), m_count(count) {}
aggregate_exception::~aggregate_exception() = default;
const char* aggregate_exception::what() const noexcept { return "aggregate exception"; }

// Only the message is kept; what() returns it with no file or line added.
abort_task_exception::abort_task_exception(std::string message) : m_message(std::move(message)) {}
abort_task_exception::~abort_task_exception() = default;
const char* abort_task_exception::what() const noexcept { return m_message.c_str(); }

gpu_exception::~gpu_exception() = default;
const char* gpu_exception::what() const noexcept { return "gpu exception"; }

zentrix_exception::~zentrix_exception() = default;
const char* zentrix_exception::what() const noexcept { return "zentrix exception"; }

namespace internal {

api_assert_exception::~api_assert_exception() = default;
fatal_exception::~fatal_exception() = default;

shift_exception::~shift_exception() = default;
const char* shift_exception::what() const noexcept { return "shift/reset exception"; }

}  // namespace internal
}  // namespace krel
