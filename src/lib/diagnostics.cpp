// The library's one output path and the C utilities that go with it.

#include <krel/internal/util/diagnostics.hh>
#include <krel/internal/util/error_text.hh>

#include <android/log.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace krel::internal {

std::atomic<std::uint32_t> krel_log_counter{0};

namespace {

constexpr const char* log_tag = "KREL";
// Differs from both destinations below, so a load can tell that no choice has been made yet.
constexpr int undecided = -1;
constexpr int to_standard_error = 0;
constexpr int to_android_log = 1;
constexpr int android_priority_debug = 3;
constexpr int android_priority_error = 6;

// Written once by the first message (under the once flag), read by every message afterwards.
std::atomic<int> g_log_destination{undecided};
// Threads that log their first messages together meet here: one chooses, and the others wait until
// its choice is stored.
std::once_flag g_log_destination_chosen;

// Writes to the stream directly. Going through krel_android_logprintf() would enter
// log_destination() again while the once flag is still running this choice.
void write_notice(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

// Looks at what standard error is and decides where every message goes.
void choose_log_destination() {
  const int fd = STDERR_FILENO;
  struct stat status;
  if (fstat(fd, &status) != 0) {
    // Saved at once, since the calls made for the message may overwrite errno.
    const int code = errno;
    __android_log_print(android_priority_error, log_tag,
                        "FATAL ERROR: Could not fstat file descriptor %d - %s", fd,
                        error_text(code).c_str());
    g_log_destination.store(to_android_log, std::memory_order_release);
    return;
  }
  const bool terminal = isatty(fd) != 0;
  // A character device that is not a terminal, such as the null device, is taken as the sign of an
  // Android application, whose standard error nobody would read.
  if (S_ISCHR(status.st_mode)) {
    if (!terminal) {
      g_log_destination.store(to_android_log, std::memory_order_release);
      __android_log_print(android_priority_debug, log_tag,
                          "Detected KREL running as an Android application, using logcat for all "
                          "debugging output");
    } else {
      g_log_destination.store(to_standard_error, std::memory_order_release);
      write_notice(
          "Detected KREL running from a live terminal, using standard error for all debugging "
          "output\n");
    }
  } else if (terminal) {
    __android_log_print(android_priority_error, log_tag,
                        "FATAL ERROR: Could not determine KREL logging configuration, found a "
                        "non-character device which is a terminal");
    // The process ends here with no destination stored, so this branch never returns to
    // log_destination().
    krel_exit(1);
  } else if (S_ISFIFO(status.st_mode)) {
    g_log_destination.store(to_standard_error, std::memory_order_release);
    write_notice("Detected KREL redirected with a pipe, using standard error for all debugging output\n");
  } else {
    // Whatever is left counts as a file, a socket included.
    g_log_destination.store(to_standard_error, std::memory_order_release);
    write_notice("Detected KREL redirected with a file, using standard error for all debugging output\n");
  }
}

// After the first message this costs one acquire load. A thread that saw undecided loads again
// after call_once(), which returns only when the choice has been stored.
int log_destination() {
  int destination = g_log_destination.load(std::memory_order_acquire);
  if (destination == undecided) {
    std::call_once(g_log_destination_chosen, choose_log_destination);
    destination = g_log_destination.load(std::memory_order_acquire);
  }
  return destination;
}

}  // namespace

// Logs three lines that give the thread and the caller's site, then ends the process with status
// 1. The last line ends in the escape sequence that resets terminal colours.
void finish_fatal_stop(const char* file, int line) {
  krel_android_logprintf(KREL_LOG_PRIORITY_FATAL, "t%lx %s:%d **********", get_thread_id(), file, line);
  krel_android_logprintf(KREL_LOG_PRIORITY_FATAL, "t%lx %s:%d - Terminating with exit(1)",
                         get_thread_id(), file, line);
  krel_android_logprintf(KREL_LOG_PRIORITY_FATAL, "t%lx %s:%d **********\033[0m", get_thread_id(),
                         file, line);
  krel_exit(1);
}

}  // namespace krel::internal

extern "C" {

int krel_android_logprintf(int priority, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // The result depends on the destination: the Android call's own return value, or that of writing
  // the newline, which is 10 or EOF and not a length.
  int result;
  if (krel::internal::log_destination() > 0) {
    result = __android_log_vprint(priority, krel::internal::log_tag, format, arguments);
  } else {
    // One thread's text and its newline stay together; the flush keeps a fatal stop's lines from
    // being lost in a buffer when the process ends without flushing.
    flockfile(stderr);
    std::vfprintf(stderr, format, arguments);
    result = std::fputc('\n', stderr);
    std::fflush(stderr);
    funlockfile(stderr);
  }
  va_end(arguments);
  return result;
}

// _exit() runs no atexit handlers or static destructors and flushes no stdio buffers, so output
// that must survive has to be flushed before this call.
void krel_exit(int status) { _exit(status); }

void krel_breakpoint(void) {}

uint64_t krel_get_time_now(void) {
  // The monotonic clock does not follow changes of the wall time, so two readings can be
  // subtracted, but one alone is no date.
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds become nanoseconds with a single rounding: 2 s and 5 ns give 2000000005. A double
  // holds integers exactly up to 2^53, about 104 days on this clock; above that the result moves
  // in steps of 2 ns or more.
  return static_cast<uint64_t>(
      std::fma(static_cast<double>(now.tv_sec), 1e9, static_cast<double>(now.tv_nsec)));
}

// Returns the length when the text fits and size when it was cut, which cannot be confused because
// a fitting text is at most size - 1 long. "gpu" with size 4 is copied whole and gives 3; with
// size 3 it becomes "gp" and also gives 3, here equal to size.
int krel_string_copy(char* destination, const char* source, int size) {
  if (destination == nullptr || source == nullptr || size < 0) return -1;
  // With no room even for the terminator, nothing is written and the result is 0.
  if (size == 0) return 0;
  int copied = 0;
  while (source[copied] != '\0' && copied < size - 1) {
    destination[copied] = source[copied];
    ++copied;
  }
  destination[copied] = '\0';
  return source[copied] == '\0' ? copied : size;
}

}  // extern "C"
