// Runs one scenario of the runtime's start-up or exit in a process of its own.
//   runtime_probe tasks                 launches a task, waits for it, prints the worker count
//   runtime_probe second-copy <lib>     loads a library holding a second copy of the runtime
//   runtime_probe exit-in-task          a task on a worker calls exit(3)
//   runtime_probe exit-while-waiting    returns from main while tasks wait for a task that never runs
//   runtime_probe exit-while-running   returns from main while a worker task and a blocking task
//                                       run for 4.5 s each
//   runtime_probe exit-while-waiting-for-a-running-task
//                                       returns from main while a worker task waits for a blocking
//                                       task that runs for 4.5 s
//   runtime_probe exit-with-loop-tasks-queued
//                                       returns from main right after a loop that returned with
//                                       worker tasks still queued (every worker is held until then
//                                       and for 0.5 s more)
//   runtime_probe exec <program> <arguments...>
//                                       replaces itself by the program (exec without fork)
//   runtime_probe second-copy-in-child <lib>
//                                       a child made by fork without exec loads the library

#include "exit_scenarios.hh"

#include <krel/events.hh>
#include <krel/internal/patterns/live_loop_tasks.hh>
#include <krel/internal/scheduler/runtime_state.hh>
#include <krel/internal/task/cputask.hh>
#include <krel/internal/task/task.hh>
#include <krel/pfor_each.hh>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

namespace {

using krel::internal::task;
using krel_test::launch;
namespace task_attr = krel::internal::task_attr;

// A body that runs long enough to outlast the patience of exit, then says so.
auto running_for_a_while(std::atomic<int>& started, const char* done) {
  return [&started, done] {
    ++started;
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    std::printf("%s\n", done);
    std::fflush(stdout);
  };
}

void report_the_runtimes_end() {
  krel::events::add_callback<krel::events::runtime_disabled>([](const krel::events::runtime_disabled&) {
    std::printf("runtime disabled\n");
    std::fflush(stdout);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (std::strcmp(argv[1], "tasks") == 0) {
    std::atomic<int> ran{0};
    task* t = launch(task_attr::cpu_default, [&ran] { ++ran; });
    t->wait();
    t->unref();
    std::printf("ran %d on %zu workers\n", ran.load(), krel::internal::g_cpu_num_exec_ctx);
    return 0;
  }
  if (std::strcmp(argv[1], "second-copy") == 0 && argc == 3) {
    void* copy = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    std::printf("loaded: %s\n", copy != nullptr ? "yes" : dlerror());
    return 0;
  }
  if (std::strcmp(argv[1], "exit-while-running") == 0) {
    report_the_runtimes_end();
    static std::atomic<int> started{0};
    launch(task_attr::cpu_default, running_for_a_while(started, "worker task done"));
    launch(task_attr::cpu_default | task_attr::blocking, running_for_a_while(started, "blocking task done"));
    while (started.load() < 2) std::this_thread::yield();
    return 0;
  }
  if (std::strcmp(argv[1], "exit-while-waiting-for-a-running-task") == 0) {
    report_the_runtimes_end();
    static std::atomic<int> started{0};
    task* running =
        launch(task_attr::cpu_default | task_attr::blocking, running_for_a_while(started, "blocking task done"));
    launch(task_attr::cpu_default, [running] {
      ++started;
      running->wait();
      std::printf("the waiter went on\n");
    });
    while (started.load() < 2) std::this_thread::yield();
    return 0;
  }
  if (std::strcmp(argv[1], "exit-with-loop-tasks-queued") == 0) {
    krel::events::add_callback<krel::events::runtime_disabled>([](const krel::events::runtime_disabled&) {
      std::printf("loop tasks left: %llu\n", static_cast<unsigned long long>(krel::internal::live_loop_tasks().load()));
      std::fflush(stdout);
    });
    // The workers are held until well after shut-down has begun.
    using clock = std::chrono::steady_clock;
    static std::atomic<clock::rep> held_until{clock::time_point::max().time_since_epoch().count()};
    static std::atomic<std::size_t> holding{0};
    const std::size_t workers = krel::internal::g_cpu_num_exec_ctx;
    for (std::size_t w = 0; w < workers; ++w) {
      launch(task_attr::cpu_default, [] {
        ++holding;
        while (clock::now().time_since_epoch().count() < held_until.load()) std::this_thread::yield();
      });
    }
    while (holding.load() < workers) std::this_thread::yield();
    std::atomic<int> ran{0};
    krel::pfor_each(0, 64, [&ran](int) {
      ++ran;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }, krel::pattern::tuner(4, 1));
    std::printf("ran %d, loop tasks queued: %s\n", ran.load(), krel::internal::live_loop_tasks().load() != 0 ? "yes" : "no");
    std::fflush(stdout);
    held_until = (clock::now() + std::chrono::milliseconds(500)).time_since_epoch().count();
    return 0;
  }
  if (std::strcmp(argv[1], "exec") == 0 && argc >= 3) {
    execv(argv[2], argv + 2);
    std::printf("exec failed: %s\n", std::strerror(errno));
    return 2;
  }
  if (std::strcmp(argv[1], "second-copy-in-child") == 0 && argc == 3) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      void* copy = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
      std::printf("loaded in the child: %s\n", copy != nullptr ? "yes" : dlerror());
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) {
      std::printf("the child was killed by signal %d\n", WTERMSIG(status));
    } else {
      std::printf("the child exited with %d\n", WEXITSTATUS(status));
    }
    return 0;
  }
  if (std::strcmp(argv[1], "exit-in-task") == 0) {
    krel_test::exit_from_a_task(3);
    return 0;
  }
  if (std::strcmp(argv[1], "exit-while-waiting") == 0) {
    krel_test::leave_tasks_waiting_for_ever();
    std::printf("exiting\n");
    std::fflush(stdout);
    return 0;
  }
  return 2;
}
