/* A C program of the C interface: it compiles as C99 against <krel/krel.h> and runs tasks, groups and a pipeline. */

#include <krel/krel.h>

#include <stdio.h>
#include <string.h>

struct step {
  char* text;
  char letter;
};

/* The dependences order the steps: no two run at once. */
static void append(void* argument) {
  struct step* s = (struct step*)argument;
  /* The text must be terminated and have room for one more letter: with "a" the length is 1, so
     'b' goes to index 1 and the new terminator to index 2. */
  size_t length = strlen(s->text);
  s->text[length] = s->letter;
  s->text[length + 1] = '\0';
}

static int failures = 0;

/* A failure is counted and the run goes on, so one run reports them all; main turns the count into
   the exit status. */
static void check(int condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "failed: %s\n", what);
    ++failures;
  }
}

static void run_a_chain(void) {
  char text[8] = "";
  struct step steps[3] = {{text, 'a'}, {text, 'b'}, {text, 'c'}};
  krel_task_handle tasks[3];
  int i;
  for (i = 0; i < 3; ++i) tasks[i] = krel_create_task(append, &steps[i]);
  /* The dependences are set before any launch, while no task can have started. */
  krel_task_then(tasks[0], tasks[1]);
  krel_task_then(tasks[1], tasks[2]);
  /* Launched last to first, so that "abc" can only come from the dependences and not from the
     launch order. */
  for (i = 2; i >= 0; --i) krel_task_launch(tasks[i]);
  /* The last task follows the other two, so this one wait covers all three; text and steps live on
     this stack and must outlast them. */
  krel_task_wait_for(tasks[2]);
  for (i = 0; i < 3; ++i) krel_task_release(tasks[i]);
  check(strcmp(text, "abc") == 0, "the chain ran in order");
}

static void mark(void* argument) { *(int*)argument = 1; }

static void mark_indexed(void* argument, size_t index) { ((int*)argument)[index] = 1; }

/* Each task writes its own element: the group's wait orders the writes before the reads. */
static void run_a_batch(void) {
  enum { count = 64 };
  int marks[count] = {0}, indexed_marks[count] = {0};
  void (*callbacks[count])(void*);
  void* arguments[count];
  void (*indexed_callbacks[count])(void*, size_t);
  char name[8];
  int i, all = 1;
  krel_group_handle group = krel_create_group("batch");
  for (i = 0; i < count; ++i) {
    callbacks[i] = mark;
    arguments[i] = &marks[i];
    indexed_callbacks[i] = mark_indexed;
  }
  krel_launch_many(group, count, callbacks, arguments);
  /* Every indexed callback gets the same array and picks its element by index, whereas the plain
     ones each get their own pointer. */
  krel_launch_many_indexed(group, count, indexed_callbacks, indexed_marks);
  krel_group_wait_for(group);
  for (i = 0; i < count; ++i) all = all && marks[i] && indexed_marks[i];
  check(all, "every task of the batches ran");
  check(krel_group_get_name(group, name, (int)sizeof name) == 5 && strcmp(name, "batch") == 0, "the name");
  check(!krel_group_canceled(group), "the group is not canceled");
  krel_group_release(group);
}

/* The serial stage sees the iterations in order; the parallel one adds each id once. */
struct pipeline_data {
  unsigned next_expected;
  int in_order;
};

static void serial_stage(krel_pipeline_context_handle context) {
  struct pipeline_data* data = (struct pipeline_data*)krel_pattern_pipeline_context_get_data(context);
  /* Once an id differs from the expected one, in_order stays 0 for the rest of the run. */
  data->in_order = data->in_order && krel_pattern_pipeline_context_get_iter_id(context) == data->next_expected;
  ++data->next_expected;
}

static void parallel_stage(krel_pipeline_context_handle context) { (void)context; }

static void run_a_pipeline(void) {
  struct pipeline_data data = {0, 1};
  krel_pipeline_handle pipeline = krel_pattern_create_pipeline();
  krel_stage_handle stage = krel_pattern_pipeline_create_serial_stage(serial_stage);
  krel_pattern_pipeline_add_stage(pipeline, stage);
  /* The pipeline runs after this release, so it doesn't depend on the caller's handle, and the
     variable can take the next stage. */
  krel_pattern_pipeline_stage_release(stage);
  stage = krel_pattern_pipeline_create_parallel_stage(parallel_stage, 4);
  krel_pattern_pipeline_add_stage(pipeline, stage);
  krel_pattern_pipeline_stage_release(stage);
  check(krel_pattern_pipeline_run(pipeline, &data, 50) == 0, "the pipeline ran");
  /* Ids 0 to 49 leave next_expected at 50, so a missing iteration shows even when the order was
     right. */
  check(data.in_order && data.next_expected == 50, "the serial stage saw every iteration in order");
  krel_pattern_pipeline_release(pipeline);
}

int main(void) {
  bool bound;
  /* Never launched: append would dereference the null argument. */
  krel_task_handle idle = krel_create_task(append, NULL);
  bound = krel_task_is_bound(idle);
  krel_task_release(idle);
  check(bound, "a created task is bound");
  check(strcmp(krel_version(), "1.1") == 0, "the version");
  (void)krel_runtime_busyness_level(); /* links from C; capi_task_test checks its value */
  run_a_chain();
  run_a_batch();
  run_a_pipeline();
  return failures == 0 ? 0 : 1;
}
