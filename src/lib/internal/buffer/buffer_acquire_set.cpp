/*
 * Acquires a requestor's whole list of buffers or none of it. acquire() repeats try_acquire_all()
 * until one pass gets everything, and a pass that meets a busy buffer gives back what it took, so
 * requestors with overlapping lists do not wait while holding buffers. A buffer listed several
 * times is requested once, by its first entry, with the accesses merged; a second request would be
 * blocked by the requestor's own entry.
 */
#include <krel/events.hh>
#include <krel/internal/buffer/buffer_acquire_set.hh>
#include <krel/internal/buffer/entry_points.hh>

#include <unistd.h>

namespace krel::internal {

namespace {
// The first nine refusals are retried at once; from the tenth on, each is followed by a pause.
constexpr unsigned immediate_retries = 9;
constexpr useconds_t pause_between_retries_us = 1;
}  // namespace

bool buffer_acquire_set::leads_its_buffer(std::size_t i) const {
  for (std::size_t earlier = 0; earlier < i; ++earlier)
    if (m_requests[earlier].state == m_requests[i].state) return false;
  return true;
}

// Meant for a buffer's first entry, as it looks only at later ones: read and read stay read, while
// read and write become read_write.
action_t buffer_acquire_set::combined_access(std::size_t i) const {
  action_t access = m_requests[i].access;
  for (std::size_t later = i + 1; later < m_count; ++later)
    if (m_requests[later].state == m_requests[i].state && m_requests[later].access != access)
      access = action_t::read_write;  // any two different accesses together need read_write
  return access;
}

// Works on a prefix of the list, which is enough because the first entry of a buffer is found by
// looking backwards only.
void buffer_acquire_set::release_first(bufferpolicy* policy, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (leads_its_buffer(i)) policy->release_action(m_requests[i].state, m_requestor);
    m_requests[i].granted_arena = nullptr;
  }
}

bool buffer_acquire_set::try_acquire_all(bufferpolicy* policy) {
  for (std::size_t i = 0; i < m_count; ++i) {
    if (!leads_its_buffer(i)) continue;
    acquire_result got;
    try {
      got = policy->request_acquire_action(m_requests[i].state, m_requestor, m_device, combined_access(i),
                                           acquire_step::register_and_prepare);
    } catch (...) {
      // The failed request may have left this requestor's entry behind; it would block every
      // writer of the buffer for good.
      policy->release_action(m_requests[i].state, m_requestor);
      release_first(policy, i);
      throw;
    }
    if (!got.acquired) {
      release_first(policy, i);
      return false;
    }
    // Repeated entries made no request of their own, so they get the arena granted to the first.
    for (std::size_t same = i; same < m_count; ++same)
      if (m_requests[same].state == m_requests[i].state) m_requests[same].granted_arena = got.granted_arena;
  }
  return true;
}

void buffer_acquire_set::acquire() {
  bufferpolicy* policy = get_current_bufferpolicy();
  for (unsigned retries = 0; !try_acquire_all(policy); ++retries)
    if (retries >= immediate_retries) usleep(pause_between_retries_us);
  // Set before the event fires, since release() does nothing on a set that is not held and a
  // throwing event callback would leave the buffers taken.
  m_held = true;
  try {
    log::fire_event<events::buffers_acquired>();
  } catch (...) {
    release();
    throw;
  }
}

void buffer_acquire_set::release() {
  if (!m_held) return;
  m_held = false;
  release_first(get_current_bufferpolicy(), m_count);
}

}  // namespace krel::internal
