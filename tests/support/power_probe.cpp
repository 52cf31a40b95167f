// Holds a power request, then ends in one of the ways that a process linked with the library can
// end; run on a fixture board, whose fake client library reports each call.
//   power_probe return               returns from main
//   power_probe exit-in-task         a task on a worker calls exit(0)
//   power_probe exit-while-waiting   returns from main while a task waits for one that never runs

#include <krel/internal/task/cputask.hh>
#include <krel/internal/task/task.hh>
#include <krel/power.hh>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

using krel::internal::make_cputask;
using krel::internal::task;
namespace task_attr = krel::internal::task_attr;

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
    task* t = make_cputask(task_attr::cpu_default, [] { std::exit(0); });
    t->launch_legacy(nullptr, nullptr, true);
    t->wait();
    return 1;
  }
  if (std::strcmp(argv[1], "exit-while-waiting") == 0) {
    task* never = make_cputask(task_attr::cpu_default, [] {});
    task* blocked = make_cputask(task_attr::cpu_default, [] {});
    task::add_task_dependence(never, blocked);
    blocked->launch_legacy(nullptr, nullptr, true);
    std::atomic<bool> waiting{false};
    task* waiter = make_cputask(task_attr::cpu_default, [&] {
      waiting = true;
      blocked->wait();
    });
    waiter->launch_legacy(nullptr, nullptr, true);
    while (!waiting.load()) std::this_thread::yield();
    return 0;
  }
  return 2;
}
