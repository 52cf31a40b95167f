#pragma once

// Fatal stops and information lines. Each site writes its own lines so that its file, line and
// function appear in them; the message format is a literal glued to the line's prefix at compile
// time, and variable text is always an argument.
//
//   if (slot == nullptr) KREL_FATAL("slot %d of %s is empty", index, name);   // never returns
//   KREL_INFO("%d %s", count, text.c_str());

#include <krel/internal/util/export.hh>
#include <krel/internal/util/site.hh>
#include <krel/internal/util/thread_id.hh>
#include <krel/krel.h>

#include <atomic>
#include <cstdint>

namespace krel::internal {

// Numbers every fatal stop and information line. Any thread increments it (relaxed: it only
// orders nothing but itself); each line prints the value it held before.
extern KREL_API std::atomic<std::uint32_t> krel_log_counter;

inline unsigned next_log_number() {
  return krel_log_counter.fetch_add(1, std::memory_order_relaxed);
}

// Writes the three closing lines of a fatal stop and ends the process with status 1.
[[noreturn]] KREL_API void finish_fatal_stop(const char* file, int line);

}  // namespace krel::internal

#define KREL_LOG_PRIORITY_INFO 4
#define KREL_LOG_PRIORITY_FATAL 6

#define KREL_FATAL_AT(file, line, function, format, ...)                                           \
  do {                                                                                             \
    krel_android_logprintf(KREL_LOG_PRIORITY_FATAL, "\033[31mFATAL %8x t%lx %s:%d %s() " format,   \
                           ::krel::internal::next_log_number(), ::krel::internal::get_thread_id(), \
                           file, line, function, ##__VA_ARGS__);                                   \
    ::krel::internal::finish_fatal_stop(file, line);                                               \
  } while (false)

#define KREL_FATAL(format, ...) KREL_FATAL_AT(KREL_SOURCE_PATH, __LINE__, __func__, format, ##__VA_ARGS__)

#define KREL_UNREACHABLE_AT(file, line, function, format, ...)                                  \
  KREL_FATAL_AT(file, line, function, "Unreachable code triggered in function '%s' at %s:%d " format, \
                function, file, line, ##__VA_ARGS__)

#define KREL_UNREACHABLE(format, ...) \
  KREL_UNREACHABLE_AT(KREL_SOURCE_PATH, __LINE__, __func__, format, ##__VA_ARGS__)

#define KREL_INFO_AT(file, line, format, ...)                                              \
  krel_android_logprintf(KREL_LOG_PRIORITY_INFO, "\033[36mA %8x t%lx %s:%d " format "\033[0m", \
                         ::krel::internal::next_log_number(), ::krel::internal::get_thread_id(), \
                         file, line, ##__VA_ARGS__)

#define KREL_INFO(format, ...) KREL_INFO_AT(KREL_SOURCE_PATH, __LINE__, format, ##__VA_ARGS__)
