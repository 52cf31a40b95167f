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
 * krel_pfor_each starts on the caller alone and, after a microsecond (or after its first index when
 * that takes longer), brings in as many worker tasks as the rest pays for, one for each execution
 * context beside the caller's and one for each index beyond the first at most, and splits the rest
 * into one share for each participant. A participant runs its share in blocks that grow as it goes,
 * and one that is done, or that starts late, takes half of what another has not claimed yet when
 * that is worth more than a steal costs, so uneven callbacks rebalance.
 * krel_restricted_pfor_each hands out blocks, about eight for each execution context, from one
 * counter, to the caller and to a worker for each block beyond the first (one per execution context
 * at most).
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
 * finished; the indices of the thrower's share that no other participant takes over do not run. */
KREL_C_API void krel_pfor_each(int first, int last, void (*callback)(void* data, int index), void* data);

/* Calls callback(data, i) once for each i in [0, count); nothing when count <= 0. The loop is
 * described in a slot of a fixed table and shared out in blocks, without allocating; a loop whose
 * slot is still busy, or too large for a slot (more than about 4000 indices), runs through the
 * adaptive loop of krel_pfor_each instead. Either way an index that throws (C++ callers) keeps no
 * other from running, and the first exception reaches the caller once every index has run. */
KREL_C_API void krel_restricted_pfor_each(void (*callback)(void* data, int index), void* data, int count);

#ifdef __cplusplus
}
#endif

#endif
