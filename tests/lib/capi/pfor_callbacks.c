/* Callbacks written in C against the C header, for the C loop tests. */

#include <krel/krel.h>

#include <stdatomic.h>

struct c_counts {
  int first;
  atomic_int* runs; /* one counter per index of the range */
};

void c_count_index(void* data, int index) {
  struct c_counts* counts = (struct c_counts*)data;
  atomic_fetch_add_explicit(&counts->runs[index - counts->first], 1, memory_order_relaxed);
}

/* Each call starts an inner loop over [0, 5) that appends to the caller's record: inner loops run
 * serially, so the record of one call is 0, 1, 2, 3, 4 with no other writer. */
struct c_inner {
  int order[5];
  int length;
};

static void c_append(void* data, int index) {
  struct c_inner* inner = (struct c_inner*)data;
  if (inner->length < 5) inner->order[inner->length] = index;
  inner->length++;
}

void c_nested_loop(void* data, int index) {
  struct c_inner* records = (struct c_inner*)data;
  krel_pfor_each(0, 5, c_append, &records[index]);
}
