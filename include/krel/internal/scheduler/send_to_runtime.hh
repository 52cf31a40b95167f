#pragma once

#include <krel/internal/util/export.hh>

namespace krel::internal {

class group;
class scheduler;
class task;
struct task_bundle_dispatch;

// Hands the ready task to the runtime: a blocking task to a blocking-pool thread, any other to the
// queue its attributes and the calling thread choose. `s` is the calling worker's scheduler or null;
// `notify` asks for the wake step afterwards (a caller that places a batch passes false and wakes
// the workers once at the end); the bundle is not used.
KREL_API void send_to_runtime(task* t, scheduler* s, bool notify, task_bundle_dispatch* bundle);

// Asks the running blocking tasks of the group, and of the groups below it, to cancel their
// blocking code.
KREL_API void cancel_blocking_tasks(group* g);

}  // namespace krel::internal
