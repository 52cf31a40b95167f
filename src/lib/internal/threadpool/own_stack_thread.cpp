/*
 * Maps one region for guard and stack, starts a pthread on it, and unmaps it after the join.
 * Construction ends either with a started thread or with the region released and an exception. The
 * new thread receives the object's own address, so the object must outlive it, which the joining
 * destructor ensures.
 */
#include "lib/internal/threadpool/own_stack_thread.hh"

#include <cerrno>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>

namespace krel::internal {

namespace {

struct stack_shape {
  std::size_t size;
  std::size_t guard;
};

// The size and guard that a thread made with default attributes gets (set by
// pthread_setattr_default_np, else from the stack limit), rounded up to whole pages.
stack_shape default_stack_shape() {
  pthread_attr_t defaults;
  std::size_t size = 0;
  std::size_t guard = 0;
  if (pthread_getattr_default_np(&defaults) == 0) {
    pthread_attr_getstacksize(&defaults, &size);
    pthread_attr_getguardsize(&defaults, &guard);
    pthread_attr_destroy(&defaults);
  }
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  if (size < PTHREAD_STACK_MIN) size = PTHREAD_STACK_MIN;
  // With 4096-byte pages, 10000 becomes 12288 and a guard of 0 stays 0.
  return {(size + page - 1) / page * page, (guard + page - 1) / page * page};
}

[[noreturn]] void refuse(int error, const char* what) { throw std::system_error(error, std::generic_category(), what); }

}  // namespace

own_stack_thread::own_stack_thread(void (*entry)(void*), void* argument) : m_entry(entry), m_argument(argument) {
  const stack_shape shape = default_stack_shape();
  m_mapping_size = shape.guard + shape.size;
  m_mapping = mmap(nullptr, m_mapping_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (m_mapping == MAP_FAILED) refuse(errno, "own_stack_thread: no stack");
  char* const stack = static_cast<char*>(m_mapping) + shape.guard;
  // The C library adds no guard to a stack supplied by the caller, so the low pages are made
  // inaccessible here.
  int error = shape.guard == 0 ? 0 : (mprotect(m_mapping, shape.guard, PROT_NONE) == 0 ? 0 : errno);
  pthread_attr_t attributes;
  if (error == 0) error = pthread_attr_init(&attributes);
  if (error == 0) {
    error = pthread_attr_setstack(&attributes, stack, shape.size);
    if (error == 0) error = pthread_create(&m_handle, &attributes, &own_stack_thread::start, this);
    pthread_attr_destroy(&attributes);
  }
  if (error != 0) {
    // No destructor runs for an object whose constructor throws, so the mapping is released here.
    munmap(m_mapping, m_mapping_size);
    refuse(error, "own_stack_thread: no thread");
  }
}

own_stack_thread::~own_stack_thread() {
  join();
  munmap(m_mapping, m_mapping_size);
}

// After the join the kernel has cleared the thread's id: the thread no longer runs on the stack.
void own_stack_thread::join() {
  // A pthread may be joined only once, yet the destructor calls this again after an explicit join.
  if (m_joined) return;
  const int error = pthread_join(m_handle, nullptr);
  if (error != 0) refuse(error, "own_stack_thread: join");
  m_joined = true;
}

void* own_stack_thread::start(void* self) {
  const auto* thread = static_cast<own_stack_thread*>(self);
  // May run before pthread_create has returned, so it reads just the two members set before the
  // start, not m_handle.
  thread->m_entry(thread->m_argument);
  return nullptr;
}

}  // namespace krel::internal
