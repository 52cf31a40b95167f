/*
 * Groups from C: tasks gathered so that they can be waited for and canceled as a whole, and
 * batches of callbacks launched into a group with one wake-up of the workers.
 *
 *   #include <krel/krel.h>
 *
 *   static void work(void* argument) { ... }
 *
 *   krel_group_handle g = krel_create_group("frame");
 *   krel_group_launch(g, work, &first);
 *   krel_task_handle t = krel_create_task(work, &second);
 *   krel_group_launch_task(g, t);
 *
 *   void (*callbacks[2])(void*) = {work, work};
 *   void* arguments[2] = {&third, &fourth};
 *   krel_launch_many(g, 2, callbacks, arguments);   // the arrays must outlive the wait
 *
 *   krel_group_wait_for(g);   // all four have run; their exceptions are rethrown here
 *   krel_task_release(t);
 *   krel_group_release(g);
 *
 * The functions catch nothing, as those of <krel/c/task.h>. A group handle may be released while
 * tasks of the group still run: the group lives until they have finished.
 */
#ifndef KREL_C_GROUP_H
#define KREL_C_GROUP_H

#include <krel/c/export.h>
#include <krel/c/task.h>

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A group handle: one reference to a group, dropped by krel_group_release. */
typedef struct krel_group_cell* krel_group_handle;

/* A new group, named with a copy of the name, or anonymous for null. Null when the handle cannot
 * be allocated. */
KREL_C_API krel_group_handle krel_create_group(const char* name);

/* Drops the handle's reference and frees the handle. Null does nothing. */
KREL_C_API void krel_group_release(krel_group_handle group);

/* A new handle to the group of the tasks that belong to both (a group intersected with itself is
 * itself). Null when the handle cannot be allocated. */
KREL_C_API krel_group_handle krel_group_intersect(krel_group_handle a, krel_group_handle b);

/* The task joins the group: it counts in it from its launch until it finishes. */
KREL_C_API void krel_group_add(krel_group_handle group, krel_task_handle task);

/* The task joins the group and is launched; the task handle keeps its reference. */
KREL_C_API void krel_group_launch_task(krel_group_handle group, krel_task_handle task);

/* Blocks until the group has no tasks, then rethrows the exceptions its tasks left, or
 * krel::canceled_exception. */
KREL_C_API void krel_group_wait_for(krel_group_handle group);

/* Cancels the group: its tasks that have not started will not run. */
KREL_C_API void krel_group_cancel(krel_group_handle group);
KREL_C_API bool krel_group_canceled(krel_group_handle group);

/* Inside a task: the calling task finishes only after the group has become empty. */
KREL_C_API void krel_group_finish_after(krel_group_handle group);

/* Copies the group's name (empty for an anonymous group) into the buffer as krel_string_copy does,
 * and returns what it returns. */
KREL_C_API int krel_group_get_name(krel_group_handle group, char* buffer, int size);

/* Runs callback(argument) as a task of the group that nobody waits for but the group. */
KREL_C_API void krel_group_launch(krel_group_handle group, void (*callback)(void*), void* argument);

/* Runs callbacks[i](arguments[i]) for every i below count, each as a task of the group, and wakes
 * the workers once for the whole batch. Each task reads its slots of both arrays when it runs: keep
 * the arrays alive, and change them only to change what the pending tasks call, until the group
 * has been waited for. */
KREL_C_API void krel_launch_many(krel_group_handle group, unsigned count, void (**callbacks)(void*),
                                 void** arguments);

/* The same with one argument for all: runs callbacks[i](argument, i). */
KREL_C_API void krel_launch_many_indexed(krel_group_handle group, unsigned count,
                                         void (**callbacks)(void*, size_t), void* argument);

#ifdef __cplusplus
}
#endif

#endif
