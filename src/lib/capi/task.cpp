// The C interface's queries and task functions: each translates into the task operations.
//
// Each creating function makes its task from a lambda of its own, the first lambda written in it:
// the lambda's type names the task's body in describe texts ("Z16krel_create_taskEUlvE_" with g++).

#include <krel/c/task.h>
#include <krel/runtime.hh>
#include <krel/task.hh>

#include "lib/capi/handles.hh"

#include <new>

namespace krel::internal::capi {
namespace {

// The task the calling thread runs; a thread that runs none is refused at the caller's site.
task* current_task_at(std::uint32_t line, const char* function) {
  task* current = current_task();
  if (current == nullptr) throw api_assert_exception("Current task is nullptr", site_file, line, function);
  return current;
}

}  // namespace
}  // namespace krel::internal::capi

using krel::internal::capi::current_task_at;
using krel::internal::task_attr::cpu_default;

size_t krel_runtime_busyness_level(void) { return krel::runtime::busyness_level(); }

const char* krel_version(void) { return "1.1"; }
const char* krel_scm_revision(void) { return "0000000000000000000000000000000000000000"; }
int krel_scm_changed(void) { return 0; }
const char* krel_scm_version(void) { return ""; }
const char* krel_scm_description(void) { return ""; }

krel_task_handle krel_create_task(void (*callback)(void*), void* argument) {
  krel_task_cell* cell = new (std::nothrow) krel_task_cell;
  if (cell == nullptr) return nullptr;
  try {
    cell->task = krel::task_ptr<>::adopt(
        krel::internal::make_cputask(cpu_default, [callback, argument] { callback(argument); }));
  } catch (...) {
    delete cell;
    throw;
  }
  return cell;
}

void krel_launch(void (*callback)(void*), void* argument) {
  krel::internal::task* t = krel::internal::make_cputask(cpu_default, [callback, argument] { callback(argument); });
  const krel::task_ptr<> creator = krel::task_ptr<>::adopt(t);
  t->launch_legacy(nullptr, nullptr, true);
}

void krel_task_launch(krel_task_handle task) { task->task->launch(); }

void krel_task_then(krel_task_handle predecessor, krel_task_handle successor) {
  predecessor->task->then(successor->task);
}

void krel_task_wait_for(krel_task_handle task) { task->task->wait_for(); }

bool krel_task_cancel(krel_task_handle task) { return task->task->cancel(); }

bool krel_task_canceled(krel_task_handle task) { return task->task->canceled(); }

bool krel_task_is_bound(krel_task_handle task) { return task->task->is_bound(); }

void krel_task_release(krel_task_handle task) {
  krel::internal::capi::release_cell(task, &krel_task_cell::task);
}

void krel_task_finish_after(krel_task_handle task) {
  current_task_at(155, "krel_task_finish_after")->finish_after(task->task->get_impl());
}

void krel_cancel(void) { current_task_at(181, "krel_cancel")->self()->cancel(); }

bool krel_canceled(void) { return current_task_at(187, "krel_canceled")->is_cancel_required(true); }
