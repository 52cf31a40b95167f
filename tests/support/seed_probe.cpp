// Makes the process-wide seed source in a fresh process, whose environment and standard error the
// test chose, and prints what it draws on standard output.
//   seed_probe first-draw   the first draw from the instance as its constructor seeded it
//   seed_probe start-up     init(), as start-up does, then four draws

#include <krel/internal/util/random.hh>

#include <cstdio>
#include <cstring>

namespace {

using krel::internal::random_seed;

void print_draws(int count) {
  for (int i = 0; i < count; ++i)
    std::printf("%s%llu", i == 0 ? "" : " ", static_cast<unsigned long long>(random_seed::get().draw()));
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const char* scenario = argc > 1 ? argv[1] : "";
  if (std::strcmp(scenario, "first-draw") == 0) {
    print_draws(1);
    return 0;
  }
  if (std::strcmp(scenario, "start-up") == 0) {
    random_seed::init();
    print_draws(4);
    return 0;
  }
  return 2;
}
