// Holds a power request, then ends in one of the ways that a process linked with the library can
// end; run on a fixture board, whose fake client library reports each call.
//   power_probe return               returns from main
//   power_probe exit-in-task         a task on a worker calls exit(0)
//   power_probe exit-while-waiting   returns from main while tasks wait for a task that never runs

#include "exit_scenarios.hh"

#include <krel/power.hh>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

void hold_a_request() {
  krel::device_set cpu;
  cpu.cpu = true;
  krel::power::request_mode(krel::power::mode::perf_burst, std::chrono::milliseconds(1000), cpu);
  std::printf("holding\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  hold_a_request();
  if (std::strcmp(argv[1], "return") == 0) return 0;
  if (std::strcmp(argv[1], "exit-in-task") == 0) {
    krel_test::exit_from_a_task(0);
    return 1;
  }
  if (std::strcmp(argv[1], "exit-while-waiting") == 0) {
    krel_test::leave_tasks_waiting_for_ever();
    return 0;
  }
  return 2;
}
