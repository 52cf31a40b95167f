/* Loads a library that holds a copy of the runtime, unloads it and loads it again, twice in all,
 * and tells what the start-up marker is after each unload. Knows nothing of the library itself.
 *   reload_probe <lib> */

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  for (int round = 1; round <= 2; ++round) {
    void* copy = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (copy == NULL) {
      printf("load %d failed: %s\n", round, dlerror());
      return 1;
    }
    dlclose(copy);
    void* still = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD);
    const char* marker = getenv("KREL_INIT_TEST");
    printf("unload %d: %s, marker %s\n", round, still != NULL ? "kept loaded" : "unloaded",
           marker != NULL ? marker : "cleared");
    if (still != NULL) dlclose(still);
  }
  return 0;
}
