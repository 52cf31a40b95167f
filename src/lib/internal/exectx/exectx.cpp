// Switching between the execution contexts of one OS thread.
//
// A switch either starts a body on a pooled stack and parks the context that switched (switch_to),
// or ends a body and resumes a parked context (the body's entry, after the body has returned). The
// jump carries a note to where it lands: the landing side saves the parked context's position, or
// gives the ended body's stack back, since a stack cannot be released while it is still run on.
// Both sanitizers are told of every switch: AddressSanitizer of the stack that runs from now on
// (and of the fake frames it keeps per stack), ThreadSanitizer of the fiber, one per body run,
// created when the body starts and destroyed once the jump away from it has landed.

#include "lib/internal/exectx/exectx.hh"

#include "lib/internal/exectx/stack_pool.hh"

#include <krel/internal/util/assert.hh>
#include <krel/internal/util/diagnostics.hh>
#include <krel/internal/util/tls.hh>

#include <boost/context/detail/fcontext.hpp>

#include <cerrno>
#include <cxxabi.h>
#include <exception>
#include <optional>
#include <utility>

#if defined(KREL_ADDRESS_SANITIZER)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(KREL_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

namespace krel::internal {

namespace {

namespace fcontext = boost::context::detail;

// The C++ runtime's per-thread exception state, as libstdc++ and libc++abi lay it out on these
// targets: the list of exceptions being handled (innermost first) and the count of exceptions
// thrown and not yet caught. A context parked inside a handler, or while unwinding, keeps its own;
// otherwise a loop that runs meanwhile would end the parked context's handler or see its exception
// as current.
struct exception_globals {
  void* caught;
  unsigned int uncaught;
};

exception_globals& thread_exceptions() { return *reinterpret_cast<exception_globals*>(abi::__cxa_get_globals()); }

// The state of an OS thread that runs contexts, on the frame of its thread context's switch_to.
struct context_thread {
  // The thread's record, whose current task belongs to the context that runs.
  tls::info* const record = tls::get_info();
  // Named by resume() in a body that is ending, taken by that body's entry once it has returned.
  exectx* resume_next = nullptr;
  stack_cache stacks;
};

thread_local context_thread* t_contexts = nullptr;

// What a jump tells where it lands.
struct switch_note {
  exectx* from;     // the context that jumped
  exectx* to;       // the context whose body starts, for a jump to a new body
  long arg;         // the body's argument
  bool from_ended;  // `from` has ended for good: the landing side releases its stack
};

// A scheduler loop ends by returning; anything that leaves it would silently lose a worker (and
// every waiter it was to resume), so it stops the process instead.
void run_body(exectx::body_function body, long arg) {
  try {
    body(arg);
  } catch (const std::exception& escaped) {
    KREL_FATAL("An exception left a scheduler loop: %s", escaped.what());
  } catch (...) {
    KREL_FATAL("An exception of unknown type left a scheduler loop");
  }
}

}  // namespace

struct exectx::switching {
  // Before `from` jumps away and parks: what belongs to its flow of control.
  static void park(context_thread& thread, exectx& from) {
    from.m_current_task = thread.record->current_task;
    from.m_errno = errno;
    const exception_globals& exceptions = thread_exceptions();
    from.m_caught_exceptions = exceptions.caught;
    from.m_uncaught_exceptions = exceptions.uncaught;
#if defined(KREL_THREAD_SANITIZER)
    from.m_fiber = __tsan_get_current_fiber();
#endif
  }

  // After landing in `here`, which had parked.
  static void restore(context_thread& thread, exectx& here) {
    thread.record->current_task = here.m_current_task;
    exception_globals& exceptions = thread_exceptions();
    exceptions.caught = here.m_caught_exceptions;
    exceptions.uncaught = here.m_uncaught_exceptions;
    errno = here.m_errno;
  }

  // Announces the jump to `to`: to its new stack when `starts`, else to the stack it was parked on.
  // `leaving` parks, or has ended (null).
  static void announce(exectx* leaving, exectx& to, bool starts) {
#if defined(KREL_ADDRESS_SANITIZER)
    const void* bottom = starts ? to.m_stack->bottom() : to.m_stack_bottom;
    const std::size_t size = starts ? to.m_stack->size() : to.m_stack_size;
    __sanitizer_start_switch_fiber(leaving != nullptr ? &leaving->m_fake_stack : nullptr, bottom, size);
#endif
#if defined(KREL_THREAD_SANITIZER)
    if (starts) to.m_fiber = __tsan_create_fiber(0);
    __tsan_switch_to_fiber(to.m_fiber, 0);
#endif
    (void)leaving;
    (void)to;
    (void)starts;
  }

  // Right after landing in `here` (`fresh`: at the start of its body), from the context of `note`.
  static void landed(context_thread& thread, exectx& here, const switch_note& note, bool fresh) {
#if defined(KREL_ADDRESS_SANITIZER)
    const void* left_bottom = nullptr;
    std::size_t left_size = 0;
    __sanitizer_finish_switch_fiber(fresh ? nullptr : here.m_fake_stack, &left_bottom, &left_size);
    if (!note.from_ended) {
      note.from->m_stack_bottom = left_bottom;
      note.from->m_stack_size = left_size;
    }
#endif
    (void)here;
    (void)fresh;
    if (!note.from_ended) return;
    exectx& ended = *note.from;
#if defined(KREL_THREAD_SANITIZER)
    __tsan_destroy_fiber(std::exchange(ended.m_fiber, nullptr));
#endif
    give_back_stack(thread.stacks, std::exchange(ended.m_stack, nullptr));
  }

  // The entry of every body, at the top of its stack.
  static void enter(fcontext::transfer_t arrived) {
    const switch_note& note = *static_cast<const switch_note*>(arrived.data);
    exectx& self = *note.to;
    const long arg = note.arg;
    note.from->m_parked = arrived.fctx;
    context_thread& thread = *t_contexts;
    landed(thread, self, note, true);
    // A body starts outside any task, with no exception in hand.
    thread.record->current_task = nullptr;
    thread_exceptions() = exception_globals{nullptr, 0};

    run_body(self.m_body, arg);

    exectx* const next = std::exchange(thread.resume_next, nullptr);
    if (next == nullptr) KREL_FATAL("A scheduler loop ended without naming the context that goes on");
    switch_note last{&self, nullptr, 0, true};
    announce(nullptr, *next, false);
    fcontext::jump_fcontext(next->m_parked, &last);
    KREL_UNREACHABLE("a body's stack was resumed after it had ended");
  }
};

void exectx::switch_to(exectx& to, long arg) {
  std::optional<context_thread> hosting;
  if (m_own_thread) t_contexts = &hosting.emplace();
  KREL_ASSERT(t_contexts != nullptr, "contexts switch only on a thread whose thread context has started one");
  context_thread& thread = *t_contexts;
  context_stack* const stack = take_stack(thread.stacks);
  to.m_stack = stack;
  const fcontext::fcontext_t start = fcontext::make_fcontext(stack->top(), stack->size(), &switching::enter);
  switch_note note{this, &to, arg, false};
  switching::park(thread, *this);
  switching::announce(this, to, true);
  const fcontext::transfer_t back = fcontext::jump_fcontext(start, &note);
  // Resumed: a body that named this context has ended.
  switching::landed(thread, *this, *static_cast<const switch_note*>(back.data), false);
  switching::restore(thread, *this);
  if (m_own_thread) {
    flush_stack_cache(thread.stacks);
    t_contexts = nullptr;
  }
}

void exectx::resume() {
  KREL_ASSERT(t_contexts != nullptr && t_contexts->resume_next == nullptr, "a body names one context to go on with");
  t_contexts->resume_next = this;
}

inline_run_scope::inline_run_scope() : m_errno(errno) {
  exception_globals& exceptions = thread_exceptions();
  m_caught_exceptions = exceptions.caught;
  m_uncaught_exceptions = exceptions.uncaught;
  exceptions = exception_globals{nullptr, 0};
}

inline_run_scope::~inline_run_scope() {
  exception_globals& exceptions = thread_exceptions();
  exceptions.caught = m_caught_exceptions;
  exceptions.uncaught = m_uncaught_exceptions;
  errno = m_errno;
}

bool exectx::global_shutdown() {
  release_pooled_stacks();
  return true;
}

}  // namespace krel::internal
