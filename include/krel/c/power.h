/*
 * Power modes, performance goals and core affinity from C. Every power function applies to the
 * processor cores alone.
 *
 *   #include <krel/krel.h>
 *
 *   krel_power_request_perf_burst_mode(500);             // ms
 *   krel_power_set_goal(60.0f, 0.05f);
 *   while (rendering) {
 *     render_frame();
 *     krel_power_regulate(measured_fps());
 *   }
 *   krel_power_clear_goal();
 *
 *   krel_affinity_settings big = {1, 0, 1};              // big cores, unpinned, exclusive
 *   krel_affinity_set(big);
 *   krel_affinity_reset();
 */
#ifndef KREL_C_POWER_H
#define KREL_C_POWER_H

#include <krel/c/export.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct krel_affinity_settings {
  int cores; /* 0 all cores, 1 big cores, 2 little cores */
  int pin;   /* 1: each worker bound to a single core */
  int mode;  /* 1: exclusive, the other cluster's workers are paused */
} krel_affinity_settings;

/* A goal for a measured value, with a relative tolerance that is not negative. */
KREL_C_API void krel_power_set_goal(float goal, float tolerance);
KREL_C_API void krel_power_clear_goal(void);
/* Reports the measured value; the processor's clocks move at most once a second. */
KREL_C_API void krel_power_regulate(float measured);

/* Durations in milliseconds. */
KREL_C_API void krel_power_request_normal_mode(void);
KREL_C_API void krel_power_request_efficient_mode(unsigned duration_ms);
KREL_C_API void krel_power_request_saver_mode(unsigned duration_ms);
KREL_C_API void krel_power_request_perf_burst_mode(unsigned duration_ms);
/* Percentages from 0 to 100, the minimum not above the maximum; other values throw. */
KREL_C_API void krel_power_request_window_mode(unsigned min_percent, unsigned max_percent, unsigned duration_ms);

KREL_C_API void krel_affinity_set(krel_affinity_settings settings);
KREL_C_API void krel_affinity_reset(void);
KREL_C_API void krel_affinity_get(krel_affinity_settings* settings);

#ifdef __cplusplus
}
#endif

#endif
