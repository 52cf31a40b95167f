/*
 * Pipelines from C: stages that every iteration passes in order, serial stages one iteration at a
 * time and parallel stages several at once, run with one data pointer that every stage can read.
 *
 *   #include <krel/krel.h>
 *
 *   static void read_frame(krel_pipeline_context_handle c) {
 *     struct video* v = krel_pattern_pipeline_context_get_data(c);
 *     decode(v, krel_pattern_pipeline_context_get_iter_id(c));   // 0, 1, 2... in order
 *   }
 *   static void filter_frame(krel_pipeline_context_handle c) { ... }   // up to 4 at once
 *
 *   krel_pipeline_handle p = krel_pattern_create_pipeline();
 *   krel_stage_handle s = krel_pattern_pipeline_create_serial_stage(read_frame);
 *   krel_pattern_pipeline_add_stage(p, s);   // the stage is copied
 *   krel_pattern_pipeline_stage_release(s);
 *   s = krel_pattern_pipeline_create_parallel_stage(filter_frame, 4);
 *   krel_pattern_pipeline_add_stage(p, s);
 *   krel_pattern_pipeline_stage_release(s);
 *   if (krel_pattern_pipeline_run(p, &video, 100) != 0) ...   // something threw, or canceled
 *   krel_pattern_pipeline_release(p);
 *
 * Stages can be added until the first run. The run catches every exception of the run and reports
 * it by its result; krel_pattern_pipeline_add_stage raises its misuse errors as C++ exceptions.
 */
#ifndef KREL_C_PIPELINE_H
#define KREL_C_PIPELINE_H

#include <krel/c/export.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A pipeline: its description, and what its runs do with serial stages. */
typedef struct krel_pipeline_cell* krel_pipeline_handle;
/* A stage to add: serial or parallel, and its function. */
typedef struct krel_stage_cell* krel_stage_handle;
/* What a stage function sees of its run; valid only while the stage function runs. */
typedef struct krel_pipeline_context_cell* krel_pipeline_context_handle;

/* A new pipeline without stages. Null when the handle cannot be allocated. */
KREL_C_API krel_pipeline_handle krel_pattern_create_pipeline(void);

/* Releases the handle; runs under way keep what they need. Null does nothing. */
KREL_C_API void krel_pattern_pipeline_release(krel_pipeline_handle pipeline);

/* Stage descriptions, null when they cannot be allocated. A parallel stage runs up to `degree`
 * iterations at once, completing them in any order; the degree must be above 0. */
KREL_C_API krel_stage_handle krel_pattern_pipeline_create_serial_stage(
    void (*function)(krel_pipeline_context_handle));
KREL_C_API krel_stage_handle krel_pattern_pipeline_create_parallel_stage(
    void (*function)(krel_pipeline_context_handle), int degree);
/* Null does nothing. */
KREL_C_API void krel_pattern_pipeline_stage_release(krel_stage_handle stage);

/* Appends a copy of the stage. krel::internal::api_assert_exception for a parallel stage whose
 * degree is not above 0, krel::api_exception once the pipeline has run. */
KREL_C_API void krel_pattern_pipeline_add_stage(krel_pipeline_handle pipeline, krel_stage_handle stage);

/* A stage runs ahead of the next only by its window: what every pipeline does. */
KREL_C_API void krel_pattern_pipeline_enable_sliding_window(krel_pipeline_handle pipeline);

/* Not 0: the runs hand out a serial stage's iterations in halves of what is available. */
KREL_C_API void krel_pattern_pipeline_set_split_serial_stage_work(krel_pipeline_handle pipeline, unsigned value);

/* Runs the pipeline for `count` iterations (0: until the run is canceled) with the data pointer
 * that its stages read, and returns when the run is over: 0, or 1 when anything was thrown during
 * the run (a stage function's exception, a cancellation, a refusal). A pipeline without stages
 * returns 0 at once. */
KREL_C_API int krel_pattern_pipeline_run(krel_pipeline_handle pipeline, void* data, unsigned count);

/* From a stage function: cancels the run (stage work that has not started does not run), tells
 * whether the running stage work counts as canceled, gives the run's data pointer and the
 * iteration, counted from 0. */
KREL_C_API void krel_pattern_pipeline_context_cancel(krel_pipeline_context_handle context);
KREL_C_API bool krel_pattern_pipeline_context_canceled(krel_pipeline_context_handle context);
KREL_C_API void* krel_pattern_pipeline_context_get_data(krel_pipeline_context_handle context);
KREL_C_API uint32_t krel_pattern_pipeline_context_get_iter_id(krel_pipeline_context_handle context);

#ifdef __cplusplus
}
#endif

#endif
