/*
 * Parallel loops of krel's C interface: the callback runs once for every index of a range, on the
 * calling thread and on the runtime's workers; both calls return when every call has returned.
 *
 *   #include <krel/krel.h>
 *
 *   static void scale(void* data, int i) { ((float*)data)[i] *= 2.0f; }
 *
 *   krel_pfor_each(0, count, scale, samples);             // any range, balanced by work stealing
 *   krel_restricted_pfor_each(scale, samples, 480);       // small loops: no allocation per loop
 *
 * A loop started inside a callback of krel_pfor_each runs serially, in index order, on the calling
 * thread.
 */
#ifndef KREL_C_PFOR_H
#define KREL_C_PFOR_H

#include <krel/c/export.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calls callback(data, i) once for each i in [first, last); nothing when last <= first. An
 * exception that leaves the callback (C++ callers) reaches the caller once the whole loop has
 * finished. */
KREL_C_API void krel_pfor_each(int first, int last, void (*callback)(void* data, int index), void* data);

/* Calls callback(data, i) once for each i in [0, count); nothing when count <= 0. The loop is
 * described in a slot of a fixed table and shared out one index at a time, without allocating;
 * a loop whose slot is still busy, or too large for a slot (more than about 4000 indices), runs as
 * krel_pfor_each does. */
KREL_C_API void krel_restricted_pfor_each(void (*callback)(void* data, int index), void* data, int count);

#ifdef __cplusplus
}
#endif

#endif
