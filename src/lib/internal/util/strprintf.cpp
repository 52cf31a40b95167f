/*
 * Formats printf-style arguments into a std::string, using the first vsnprintf call both to write
 * the text and to measure it.
 */
#include <krel/internal/util/diagnostics.hh>
#include <krel/internal/util/strprintf.hh>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace krel::internal {

namespace {
constexpr const char* site_file = "src/lib/internal/util/strprintf";
constexpr const char* site_function = "strprintf";
}  // namespace

// Formats into a guess of twice the format's length, and once more, with the exact size, when the
// guess was too small.
std::string strprintf(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // The first vsnprintf call uses up its argument list, so the second pass needs its own copy,
  // made beforehand.
  va_list retry_arguments;
  va_copy(retry_arguments, arguments);

  // For "%s" the guess is 4, room for three characters and the terminator; a result of four
  // characters takes the second pass. An empty format guesses 0 and takes it too.
  const int guess = 2 * static_cast<int>(std::strlen(format));
  std::string result(static_cast<std::size_t>(guess), '\0');
  const int length = std::vsnprintf(result.data(), static_cast<std::size_t>(guess), format, arguments);
  va_end(arguments);
  if (length < 0) {
    KREL_FATAL_AT(site_file, 34, site_function,
                  "vsnprintf failed to print out format string [%s], possibly locale issue", format);
  }
  if (length < guess) {
    va_end(retry_arguments);
    result.resize(static_cast<std::size_t>(length));
    return result;
  }

  // The extra byte holds vsnprintf's terminator and is cut off again at the end.
  result.resize(static_cast<std::size_t>(length) + 1);
  const int retried = std::vsnprintf(result.data(), result.size(), format, retry_arguments);
  va_end(retry_arguments);
  if (retried < 0) {
    KREL_FATAL_AT(site_file, 48, site_function,
                  "vsnprintf worked previously but then failed on second attempt [%s], should not be "
                  "possible",
                  format);
  }
  if (retried != length) {
    KREL_FATAL_AT(site_file, 55, site_function,
                  "Previous vsnprintf specified buffer size %d required, but received invalid result %d",
                  length + 1, retried);
  }
  result.resize(static_cast<std::size_t>(length));
  return result;
}

}  // namespace krel::internal
