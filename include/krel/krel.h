/*
 * The C interface of krel: the utilities below, tasks (<krel/c/task.h>), groups
 * (<krel/c/group.h>), parallel loops (<krel/c/pfor.h>), pipelines (<krel/c/pipeline.h>), and power
 * and affinity control (<krel/c/power.h>).
 *
 *   #include <krel/krel.h>
 *
 *   uint64_t start = krel_get_time_now();
 *   char name[16];
 *   krel_string_copy(name, "worker", sizeof name);
 *   krel_android_logprintf(4, "%s took %llu ns", name,
 *                          (unsigned long long)(krel_get_time_now() - start));
 */
#ifndef KREL_KREL_H
#define KREL_KREL_H

#include <krel/c/export.h>
#include <krel/c/group.h>
#include <krel/c/pfor.h>
#include <krel/c/pipeline.h>
#include <krel/c/power.h>
#include <krel/c/task.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes one message at an Android log priority (3 debug, 4 info, 6 error) to the library's log
 * destination: the Android log with the tag "KREL", or standard error followed by a newline. The
 * destination is chosen by the first message from what standard error is. Returns the result of
 * the last output call. */
KREL_C_API int krel_android_logprintf(int priority, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

/* Ends the process at once with the status: no exit handlers, no static destructors, no flush. */
KREL_C_API void krel_exit(int status) __attribute__((noreturn));

/* Does nothing: a place for a debugger breakpoint. */
KREL_C_API void krel_breakpoint(void);

/* Nanoseconds of the monotonic clock. */
KREL_C_API uint64_t krel_get_time_now(void);

/* Copies at most size - 1 characters of source into destination and terminates it. Returns the
 * number copied when the whole source fitted, size when it was cut, 0 for size 0 (nothing written)
 * and -1 for a null pointer or a negative size. */
KREL_C_API int krel_string_copy(char* destination, const char* source, int size);

#ifdef __cplusplus
}
#endif

#endif
