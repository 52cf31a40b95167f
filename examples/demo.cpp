// A tour of krel: a parallel recursive computation, a graph of dependent tasks, a group of tasks
// waited for as a whole, a failure that reaches the waiter, a parallel loop and a pipeline. It
// checks every result and prints what it did; the exit status is 0 when everything was as expected.

#include <krel/krel.hh>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

// Fibonacci numbers with one task per call above a cut-off: each call runs one half in a task of
// its own while it computes the other half, then waits for the task.
long fibonacci(int n) {
  if (n < 16) return n < 2 ? n : fibonacci(n - 1) + fibonacci(n - 2);
  long left = 0;
  krel::task_ptr<> half = krel::create_task([&left, n] { left = fibonacci(n - 1); });
  half->launch();
  const long right = fibonacci(n - 2);
  half->wait_for();
  return left + right;
}

long fibonacci_sequential(int n) { return n < 2 ? n : fibonacci_sequential(n - 1) + fibonacci_sequential(n - 2); }

void recursive_computation() {
  long result = 0;
  krel::task_ptr<> root = krel::create_task([&result] { result = fibonacci(30); });
  root->launch();
  root->wait_for();
  check(result == fibonacci_sequential(30), "fibonacci(30) = " + std::to_string(result) + " with nested tasks");
}

// A diamond: source feeds two tasks that both feed sink; each sees what its predecessors wrote.
void dependence_graph() {
  int source = 0, left = 0, right = 0, sink = 0;
  krel::task_ptr<> a = krel::create_task([&] { source = 3; });
  krel::task_ptr<> b = krel::create_task([&] { left = source * 2; });
  krel::task_ptr<> c = krel::create_task([&] { right = source + 4; });
  krel::task_ptr<> d = krel::create_task([&] { sink = left * right; });
  a->then(b);
  a->then(c);
  b->then(d);
  c->then(d);
  for (const krel::task_ptr<>& t : {d, c, b, a}) t->launch();  // launched in any order
  d->wait_for();
  check(sink == 42, "diamond graph: (3 * 2) * (3 + 4) = " + std::to_string(sink));
}

// A thousand tasks in one group, waited for together.
void group_of_tasks() {
  constexpr int count = 1000;
  std::vector<int> squares(count, 0);
  krel::group_ptr work = krel::create_group("squares");
  for (int i = 0; i < count; ++i) krel::launch(work, [&squares, i] { squares[i] = i * i; });
  work->wait_for();
  long sum = 0;
  for (int square : squares) sum += square;
  check(sum == 332833500, "group \"" + work->get_name() + "\" of " + std::to_string(count) +
                              " tasks: sum of squares = " + std::to_string(sum));
}

// A failing task cancels what depends on it; the waiter receives the failure.
void failure_reaches_the_waiter() {
  std::atomic<bool> ran{false};
  krel::task_ptr<> failing = krel::create_task([] { throw std::runtime_error("sensor offline"); });
  krel::task_ptr<> after = krel::create_task([&ran] { ran = true; });
  failing->then(after);
  after->launch();
  failing->launch();
  std::string message;
  try {
    after->wait_for();
  } catch (const std::runtime_error& error) {
    message = error.what();
  }
  check(message == "sensor offline" && !ran, "a failure cancels the successor and reaches its waiter: \"" + message + "\"");
}

// Every index of the range once, on every core.
void parallel_loop() {
  constexpr int count = 1000000;
  std::vector<std::uint8_t> visits(count, 0);
  krel::pfor_each(0, count, [&visits](int i) { ++visits[i]; });
  int once = 0;
  for (std::uint8_t v : visits) once += v == 1 ? 1 : 0;
  check(once == count, "parallel loop: " + std::to_string(once) + " of " + std::to_string(count) + " indices visited once");
}

// Read, transform in parallel, write in order: the serial last stage sees the iterations in order.
void pipeline() {
  constexpr int iterations = 200;
  std::vector<long> produced(iterations + 1, 0), transformed(iterations + 1, 0);
  std::vector<int> written;
  krel::pattern::pipeline<> p;
  p.add_stage(krel::serial_stage([&](krel::pipeline_context<>& c) {
    produced[c.get_iteration()] = static_cast<long>(c.get_iteration());
  }));
  p.add_stage(krel::parallel_stage(4, [&](krel::pipeline_context<>& c) {
    transformed[c.get_iteration()] = produced[c.get_iteration()] * produced[c.get_iteration()];
  }));
  p.add_stage(krel::serial_stage([&](krel::pipeline_context<>& c) {
    written.push_back(static_cast<int>(c.get_iteration()));
  }));
  krel::launch(p, iterations);
  bool in_order = written.size() == static_cast<std::size_t>(iterations);
  long sum = 0;
  for (int i = 0; in_order && i < iterations; ++i) in_order = written[i] == i + 1;
  for (int i = 1; i <= iterations; ++i) sum += transformed[i];
  check(in_order && sum == 2686700, "pipeline of 3 stages, " + std::to_string(iterations) +
                                        " iterations written in order: sum of squares = " + std::to_string(sum));
}

}  // namespace

int main() {
  recursive_computation();
  dependence_graph();
  group_of_tasks();
  failure_reaches_the_waiter();
  parallel_loop();
  pipeline();
  std::printf("%s\n", failures == 0 ? "demo: all results as expected" : "demo: some results were wrong");
  return failures == 0 ? 0 : 1;
}
