/*
 * Tasks from C: version and runtime queries, and tasks whose body is a C callback, reached through
 * handles.
 *
 *   #include <krel/krel.h>
 *
 *   static void step(void* argument) { ++*(int*)argument; }
 *
 *   int count = 0;
 *   krel_task_handle first = krel_create_task(step, &count);
 *   krel_task_handle second = krel_create_task(step, &count);
 *   krel_task_then(first, second);   // second runs after first
 *   krel_task_launch(second);
 *   krel_task_launch(first);
 *   krel_task_wait_for(second);      // count == 2
 *   krel_task_release(first);
 *   krel_task_release(second);
 *
 *   krel_launch(step, &count);       // no handle: nobody waits for it
 *
 * There is no initialisation call: the runtime starts when the library is loaded. The functions
 * catch nothing: misuse raises a C++ exception of the runtime (krel::api_exception and its kin), and
 * a wait rethrows the exceptions of the awaited task, or krel::canceled_exception. A handle may be
 * used from any thread, but must not be released while another thread still uses it.
 */
#ifndef KREL_C_TASK_H
#define KREL_C_TASK_H

#include <krel/c/export.h>

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A task handle: one reference to a task, dropped by krel_task_release. */
typedef struct krel_task_cell* krel_task_handle;

/* How busy the workers are, from 0 (as many workers asleep as there are cores) to 255 (none
 * asleep). A snapshot. */
KREL_C_API size_t krel_runtime_busyness_level(void);

/* The library's version, "1.1", and its source revision: forty zeros, 0, "" and "". Static
 * strings: never free them. */
KREL_C_API const char* krel_version(void);
KREL_C_API const char* krel_scm_revision(void);
KREL_C_API int krel_scm_changed(void);
KREL_C_API const char* krel_scm_version(void);
KREL_C_API const char* krel_scm_description(void);

/* A new task, not launched yet, that calls callback(argument) once it runs. Null when the handle
 * cannot be allocated. */
KREL_C_API krel_task_handle krel_create_task(void (*callback)(void*), void* argument);

/* Runs callback(argument) as a task that nobody waits for. */
KREL_C_API void krel_launch(void (*callback)(void*), void* argument);

/* Launches the task: it runs once its predecessors have finished. A second launch does nothing. */
KREL_C_API void krel_task_launch(krel_task_handle task);

/* The successor runs only after the predecessor has finished; the successor must not have been
 * launched yet. */
KREL_C_API void krel_task_then(krel_task_handle predecessor, krel_task_handle successor);

/* Blocks until the task has finished; rethrows its exceptions, or krel::canceled_exception when it
 * was canceled. */
KREL_C_API void krel_task_wait_for(krel_task_handle task);

/* Asks the task to cancel: a task that has not started will not run. True when this call made the
 * request. */
KREL_C_API bool krel_task_cancel(krel_task_handle task);

/* Whether the task counts as canceled: asked to cancel or canceled, or in a canceled group. A
 * running or completed task does not count. */
KREL_C_API bool krel_task_canceled(krel_task_handle task);

/* Whether the task may be launched. */
KREL_C_API bool krel_task_is_bound(krel_task_handle task);

/* Drops the handle's reference and frees the handle; a launched task still runs. Null does
 * nothing. */
KREL_C_API void krel_task_release(krel_task_handle task);

/* Inside a task: the calling task finishes only after the given one has finished. */
KREL_C_API void krel_task_finish_after(krel_task_handle task);

/* Inside a task: asks the calling task to cancel (its body goes on running), and whether it counts
 * as canceled. */
KREL_C_API void krel_cancel(void);
KREL_C_API bool krel_canceled(void);

#ifdef __cplusplus
}
#endif

#endif
