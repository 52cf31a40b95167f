/* A C program of the C interface: it compiles as C99 against <krel/krel.h> and runs tasks. */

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
  size_t length = strlen(s->text);
  s->text[length] = s->letter;
  s->text[length + 1] = '\0';
}

static int failures = 0;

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
  krel_task_then(tasks[0], tasks[1]);
  krel_task_then(tasks[1], tasks[2]);
  for (i = 2; i >= 0; --i) krel_task_launch(tasks[i]);
  krel_task_wait_for(tasks[2]);
  for (i = 0; i < 3; ++i) krel_task_release(tasks[i]);
  check(strcmp(text, "abc") == 0, "the chain ran in order");
}

int main(void) {
  bool bound;
  krel_task_handle idle = krel_create_task(append, NULL);
  bound = krel_task_is_bound(idle);
  krel_task_release(idle);
  check(bound, "a created task is bound");
  check(strcmp(krel_version(), "1.1") == 0, "the version");
  check(krel_runtime_busyness_level() <= 255, "the busyness level");
  run_a_chain();
  return failures == 0 ? 0 : 1;
}
