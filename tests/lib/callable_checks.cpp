// The entry points that take a callable check it where it enters. Compiled once as it stands,
// where every callable is one the checks accept, and once for each refused case (REFUSED_<case>
// defined), where the compiler must stop with the check's message.

#include <krel/krel.hh>

namespace {

struct move_only_body {
  move_only_body() = default;
  move_only_body(move_only_body&&) = default;
  void operator()() {}
};

struct const_stage_function {
  void operator()(krel::pipeline_context<>&) const {}
};

void plain_function() {}

}  // namespace

void accepted(krel::group_ptr g, krel::pattern::pipeline<>& p) {
  int counter = 0;
  krel::create_task([&counter] { ++counter; });
  krel::create_task([counter]() mutable { ++counter; });
  krel::create_task(plain_function);
  krel::create_task(&plain_function);
  krel::create_task(move_only_body{});
  krel::create_task(p);
  krel::create_task(p, 10);
  krel::launch([] {});
  krel::launch(g, [] {});
  krel::launch(p, 10);
  p.add_stage(krel::serial_stage([](krel::pipeline_context<>&) {}));
  p.add_stage(krel::parallel_stage(2, [](krel::pipeline_context_base&) {}));
  p.add_stage(krel::serial_stage(const_stage_function{}));
}

void refused(krel::group_ptr g) {
  (void)g;
#if defined(REFUSED_TaskBodyWithAnArgument)
  krel::create_task([](int) {});
#elif defined(REFUSED_TaskBodyReturningAValue)
  krel::create_task([] { return 42; });
#elif defined(REFUSED_MoveOnlyLvalueBody)
  move_only_body body;
  krel::create_task(body);
#elif defined(REFUSED_LaunchedBodyReturningAValue)
  krel::launch([] { return 42; });
#elif defined(REFUSED_GroupLaunchedBodyWithAnArgument)
  krel::launch(g, [](int) {});
#elif defined(REFUSED_StageFunctionWithoutContext)
  krel::serial_stage([] {});
#elif defined(REFUSED_StageFunctionReturningAValue)
  krel::parallel_stage(2, [](krel::pipeline_context<>&) { return 1; });
#elif defined(REFUSED_MoveOnlyStageFunction)
  krel::serial_stage([body = move_only_body{}](krel::pipeline_context<>&) {});
#endif
}
