#pragma once

// Records the task and group events that the runtime fires while an event_log lives, for exact
// accounting:
//
//   event_log log;
//   ... create, reference and release tasks ...
//   EXPECT_EQ(log.count(krel::events::event_id::task_reffed, t), 1);

#include <krel/events.hh>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace krel_test {

class event_log {
 public:
  struct entry {
    krel::events::event_id id;
    const void* object;
    std::uint32_t count;  // the new reference count, where the event has one
  };

  event_log() {
    using namespace krel::events;
    watch<task_created>([](const task_created& r) { return entry{event_id::task_created, r.created_task, 0}; });
    watch<task_destroyed>([](const task_destroyed& r) { return entry{event_id::task_destroyed, r.destroyed_task, 0}; });
    watch<task_reffed>([](const task_reffed& r) { return entry{event_id::task_reffed, r.reffed_task, r.new_count}; });
    watch<task_unreffed>(
        [](const task_unreffed& r) { return entry{event_id::task_unreffed, r.unreffed_task, r.new_count}; });
    watch<new_dependency>([](const new_dependency& r) { return entry{event_id::new_dependency, r.successor, 0}; });
    watch<task_finished>([](const task_finished& r) { return entry{event_id::task_finished, r.finished_task, 0}; });
    watch<task_cleanup>([](const task_cleanup& r) { return entry{event_id::task_cleanup, r.cleaned_task, 0}; });
    watch<group_created>([](const group_created& r) { return entry{event_id::group_created, r.created_group, 0}; });
    watch<group_reffed>(
        [](const group_reffed& r) { return entry{event_id::group_reffed, r.reffed_group, r.new_count}; });
    watch<group_unreffed>(
        [](const group_unreffed& r) { return entry{event_id::group_unreffed, r.unreffed_group, r.new_count}; });
    watch<group_destroyed>(
        [](const group_destroyed& r) { return entry{event_id::group_destroyed, r.destroyed_group, 0}; });
    watch<group_canceled>([](const group_canceled& r) { return entry{event_id::group_canceled, r.canceled_group, 0}; });
  }
  ~event_log() {
    for (const krel::events::registration& r : m_registrations) krel::events::remove_callback(r);
  }
  event_log(const event_log&) = delete;
  event_log& operator=(const event_log&) = delete;

  int count(krel::events::event_id id, const void* object) const {
    std::lock_guard<std::mutex> hold(m_state->mutex);
    return static_cast<int>(std::count_if(m_state->entries.begin(), m_state->entries.end(),
                                          [&](const entry& e) { return e.id == id && e.object == object; }));
  }

  // The reference counts reported by the events of `id` for the object, in firing order.
  std::vector<std::uint32_t> counts(krel::events::event_id id, const void* object) const {
    std::lock_guard<std::mutex> hold(m_state->mutex);
    std::vector<std::uint32_t> found;
    for (const entry& e : m_state->entries)
      if (e.id == id && e.object == object) found.push_back(e.count);
    return found;
  }

  // Every event of the object as {id, count}, in firing order.
  std::vector<std::pair<krel::events::event_id, std::uint32_t>> of(const void* object) const {
    std::lock_guard<std::mutex> hold(m_state->mutex);
    std::vector<std::pair<krel::events::event_id, std::uint32_t>> found;
    for (const entry& e : m_state->entries)
      if (e.object == object) found.emplace_back(e.id, e.count);
    return found;
  }

 private:
  // Shared with the callbacks: a firing already under way on a worker may still call one after
  // the log is gone.
  struct state {
    std::mutex mutex;
    std::vector<entry> entries;
  };

  template <typename Record, typename Make>
  void watch(Make make) {
    m_registrations.push_back(krel::events::add_callback<Record>([kept = m_state, make](const Record& record) {
      const entry made = make(record);
      std::lock_guard<std::mutex> hold(kept->mutex);
      kept->entries.push_back(made);
    }));
  }

  std::shared_ptr<state> m_state = std::make_shared<state>();
  std::vector<krel::events::registration> m_registrations;
};

}  // namespace krel_test
