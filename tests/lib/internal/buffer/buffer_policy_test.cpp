/*
 * Drives the default policy one request at a time and checks who is refused, which arena is
 * granted and which arenas stay valid. A request registers an entry for its requestor if nothing
 * conflicts, then prepares the arena by creating it, filling it or invalidating others; the two
 * steps can also be asked for separately. The fixture holds one buffer record, one policy and one
 * log. Arenas placed into the slots write their hook calls to that log, so side effects and their
 * order are compared as text.
 */
#include "lib/internal/buffer/default_safe_bufferpolicy.hh"

#include "buffer_test_support.hh"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace {

using namespace krel::internal;
using krel_test::counting_arena;
using krel_test::foreign_arena;
using krel_test::hook_log;
using krel_test::what_thrown;
using calls = std::vector<std::string>;

constexpr auto cpu = executor_device::cpu;
constexpr auto both_steps = acquire_step::register_and_prepare;

// GoogleTest builds a new fixture for each test, so every test starts with an empty 64-byte record
// and an empty log.
class BufferPolicy : public testing::Test {
 protected:
  // Three requestors whose addresses ascend: r[0] < r[1] < r[2].
  const char r[3] = {};
  hook_log log;  // outlives the arenas that write to it
  bufferstate state{64};
  default_safe_bufferpolicy policy;

  acquire_result request(const void* requestor, action_t access, acquire_step step = both_steps) {
    return policy.request_acquire_action(&state, requestor, cpu, access, step);
  }

  // A valid host arena with storage that records its hooks.
  counting_arena* install_valid_host() {
    // Once stored in slot 0 the arena belongs to the record, which deletes it; tests keep the
    // returned pointer only to look at it.
    auto* host = new counting_arena(log, "host");
    host->allocate(state.size);
    state.arenas[0] = host;
    state.valid[0] = true;
    return host;
  }

  const buffer_acquire_info& entry_of(const void* requestor) {
    // The requestor pointer alone must decide the lookup: the other key fields are fillers that
    // need not match the stored entry. The returned reference points into the set and ends with
    // the entry.
    auto found = state.requestors.find(buffer_acquire_info{requestor, executor_device::undefined, 0, false, nullptr});
    EXPECT_NE(found, state.requestors.end());
    return *found;
  }
};

TEST_F(BufferPolicy, AccessAboveReadWriteIsRefusedBeforeTheMutexIsTaken) {
  // With the mutex held here, the other thread can answer only if the arguments are checked before
  // locking. A second thread is needed because a std::mutex must not be locked again by its owner.
  std::unique_lock<std::mutex> held(state.mutex);
  auto refused = std::async(std::launch::async, [&] {
    return std::make_pair(
        what_thrown<api_assert_exception>([&] { request(&r[0], static_cast<action_t>(3)); }),
        what_thrown<api_assert_exception>([&] { request(&r[0], action_t::read, static_cast<acquire_step>(3)); }));
  });
  // The time limit turns a policy that locks first into a failed assertion, not a test that hangs.
  const bool answered = refused.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Must come before the assertion, which returns on failure. The future would then be destroyed
  // before the lock, and its destructor waits for a task that is itself waiting for this mutex.
  held.unlock();
  ASSERT_TRUE(answered) << "a refusal waited for the buffer's mutex";
  const auto texts = refused.get();
  EXPECT_EQ(texts.first,
            "src/lib/internal/buffer/buffers: 451 request_acquire_action(): Only acquire actions. FIXME: may "
            "action_t should be called acquire_type");
  EXPECT_NE(texts.second.find("Unknown acquire step 3"), std::string::npos) << texts.second;
  EXPECT_TRUE(state.requestors.empty());
  EXPECT_FALSE(state.devices.cpu);
}

TEST_F(BufferPolicy, ConflictsNameTheLowestBlockingEntryAndChangeNothing) {
  struct row {
    const char* scene;
    std::vector<std::pair<int, action_t>> held;  // requestor index and access, registered in this order
    bool second_pending;                         // the second held entry registered alone
    int asking;
    action_t access;
    int blocker;                                 // index into r, or -1 for null
  };
  // In the first row r[2] and then r[1] register as readers and r[0] asks to write. The answer
  // names r[1], which has the lower address although it came later. In the third row r[1] is still
  // pending, and the answer names nobody, although r[2] is a blocker too.
  const std::vector<row> rows = {
      {"writer after two readers", {{2, action_t::read}, {1, action_t::read}}, false, 0, action_t::write, 1},
      {"read_write after two readers", {{2, action_t::read}, {1, action_t::read}}, false, 0, action_t::read_write, 1},
      {"writer blocked by a pending reader", {{2, action_t::read}, {1, action_t::read}}, true, 0, action_t::write, -1},
      {"a reader asking to write blocks itself", {{2, action_t::read}, {1, action_t::read}}, false, 1,
       action_t::write, 1},
      {"reader after a writer", {{2, action_t::write}}, false, 0, action_t::read, 2},
      {"reader after a read_write holder", {{2, action_t::read_write}}, false, 1, action_t::read, 2},
  };
  for (const row& scene : rows) {
    bufferstate fresh(64);
    for (std::size_t i = 0; i < scene.held.size(); ++i) {
      const acquire_step step = (i == 1 && scene.second_pending) ? acquire_step::register_only : both_steps;
      ASSERT_TRUE(policy.request_acquire_action(&fresh, &r[scene.held[i].first], cpu, scene.held[i].second, step)
                      .acquired)
          << scene.scene;
    }
    // The text covers only the slots, so the number of entries and the device flag are compared
    // separately.
    const std::string before = fresh.to_string();
    const std::size_t entries = fresh.requestors.size();
    // The holders' registrations have set this flag. It is cleared so that a refused request that
    // set it again would be noticed.
    fresh.devices.cpu = false;
    const acquire_result refused =
        policy.request_acquire_action(&fresh, &r[scene.asking], cpu, scene.access, both_steps);
    EXPECT_FALSE(refused.acquired) << scene.scene;
    EXPECT_EQ(refused.granted_arena, nullptr) << scene.scene;
    EXPECT_EQ(refused.conflicting_requestor, scene.blocker < 0 ? nullptr : &r[scene.blocker]) << scene.scene;
    EXPECT_EQ(fresh.requestors.size(), entries) << scene.scene;
    EXPECT_FALSE(fresh.devices.cpu) << scene.scene << ": a refusal marks no device";
    EXPECT_EQ(fresh.to_string(), before) << scene.scene;
  }
}

TEST_F(BufferPolicy, ReadersShareTheHostArenaWithoutCopies) {
  counting_arena* host = install_valid_host();
  const acquire_result first = request(&r[2], action_t::read);
  const acquire_result second = request(&r[1], action_t::read);
  EXPECT_TRUE(first.acquired && second.acquired);
  EXPECT_EQ(first.granted_arena, host);
  EXPECT_EQ(second.granted_arena, host);
  EXPECT_EQ(log.calls, calls{}) << "no invalidation";
  EXPECT_EQ(host->copies, 0);
  EXPECT_EQ(state.requestors.size(), 2u);
}

TEST_F(BufferPolicy, FirstReadOfABufferThatNeverHeldDataMakesTheHostArenaValidWithoutCopy) {
  // The record has no arena and no valid flag. The policy creates the host arena with the buffer's
  // 64 bytes and, having no contents to copy, declares it valid as it is.
  const acquire_result got = request(&r[0], action_t::read);
  ASSERT_TRUE(got.acquired);
  ASSERT_EQ(got.granted_arena, state.arenas[0]);
  EXPECT_EQ(got.granted_arena->get_alloc_type(), arena::owned);
  EXPECT_EQ(got.granted_arena->get_size(), 64u);
  EXPECT_TRUE(state.valid[0]);
  EXPECT_EQ(entry_of(&r[0]).granted_arena, got.granted_arena);
  EXPECT_EQ(entry_of(&r[0]).access, buffer_acquire_info::read_access);
  EXPECT_TRUE(state.devices.cpu);
  EXPECT_FALSE(state.devices.gpu || state.devices.zentrix);
}

TEST_F(BufferPolicy, WriteGrantInvalidatesEveryValidArenaTheGrantedOneIncluded) {
  counting_arena* host = install_valid_host();
  // A copy from this arena would throw, because its type is not supported, so a successful grant
  // also shows that no copy was attempted.
  state.arenas[1] = new foreign_arena(log, "other", 1);
  state.valid[1] = true;
  const acquire_result got = request(&r[0], action_t::write);
  ASSERT_TRUE(got.acquired);
  EXPECT_EQ(got.granted_arena, host);
  // Hooks run in slot order, and the granted arena is not spared, since the writer replaces its
  // contents. Its flag is set again afterwards, which leaves slot 0 as the only valid one.
  EXPECT_EQ(log.calls, (calls{"host.invalidate", "other.invalidate"}));
  EXPECT_TRUE(state.valid[0]);
  EXPECT_FALSE(state.valid[1]);
  EXPECT_EQ(host->copies, 0) << "a writer does not want the old contents";
  EXPECT_EQ(entry_of(&r[0]).access, buffer_acquire_info::write_access);

  policy.release_action(&state, &r[0]);
  EXPECT_EQ(log.calls.back(), "host.release 1");
  EXPECT_TRUE(state.requestors.empty());
}

TEST_F(BufferPolicy, ReadWriteGrantKeepsTheContentsAndInvalidatesTheOthers) {
  counting_arena* host = install_valid_host();
  state.arenas[1] = new foreign_arena(log, "other", 1);
  state.valid[1] = true;
  // The start is the same as for a plain write, but the old contents are still wanted. The host is
  // therefore not invalidated, and it needs no copy because it is already valid.
  ASSERT_TRUE(request(&r[0], action_t::read_write).acquired);
  EXPECT_EQ(log.calls, calls{"other.invalidate"}) << "the host already holds the contents";
  EXPECT_EQ(host->copies, 0);
  EXPECT_TRUE(state.valid[0]);
  EXPECT_FALSE(state.valid[1]);
}

TEST_F(BufferPolicy, ReaderOfAStaleHostArenaGetsTheValidContentsCopied) {
  install_valid_host();
  // Keeps the storage but makes it stale. The only valid contents are now in slot 1, so a reader
  // can be served only by a copy from there.
  state.valid[0] = false;
  state.arenas[1] = new foreign_arena(log, "other", 1);
  state.valid[1] = true;
  // Main memory is the only type that copies; the attempt shows that the copy was asked for.
  EXPECT_EQ(what_thrown<fatal_exception>([&] { request(&r[0], action_t::read); }),
            "include/krel/internal/buffer/arena: 530 copy_arenas(): Source Arena is of unsupported type");
  EXPECT_TRUE(state.mutex.try_lock()) << "the mutex is released when an exception leaves";
  // Gives back the lock taken by try_lock, because destroying a locked mutex with the fixture
  // would be undefined.
  state.mutex.unlock();
}

TEST_F(BufferPolicy, AGrantedArenaWithoutStorageGetsItBeforeUse) {
  // Storage of the buffer's size when nothing holds the contents; with its own flag still set, a
  // copy from itself, which gives it storage of its own size and moves nothing.
  struct row {
    bool host_valid;
    std::size_t host_size;
    std::size_t expected_size;
    int expected_copies;
  };
  // In the first row the old size 8 is replaced by the buffer's 64. In the second the set flag
  // makes the arena its own copy source, so it keeps its 16 bytes and counts one copy.
  for (const row& one : {row{false, 8, 64, 0}, row{true, 16, 16, 1}}) {
    bufferstate fresh(64);
    auto* host = new counting_arena(log, "host");
    host->allocate(one.host_size);
    // Allocating and then deallocating leaves an arena that remembers its size but has no storage.
    host->deallocate();
    fresh.arenas[0] = host;
    fresh.valid[0] = one.host_valid;
    const acquire_result got = policy.request_acquire_action(&fresh, &r[0], cpu, action_t::read, both_steps);
    ASSERT_EQ(got.granted_arena, host);
    EXPECT_EQ(host->get_alloc_type(), arena::owned);
    EXPECT_EQ(host->get_size(), one.expected_size);
    EXPECT_EQ(host->copies, one.expected_copies);
    EXPECT_TRUE(fresh.valid[0]);
  }
}

TEST_F(BufferPolicy, RegisterOnlyThenPrepare) {
  counting_arena* host = install_valid_host();
  // Registration alone takes the entry and marks the device but picks no arena. Both pointers in
  // the answer are null although it succeeded, so callers must go by the acquired flag.
  const acquire_result registered = request(&r[0], action_t::read, acquire_step::register_only);
  EXPECT_TRUE(registered.acquired);
  EXPECT_EQ(registered.granted_arena, nullptr);
  EXPECT_EQ(registered.conflicting_requestor, nullptr);
  EXPECT_TRUE(entry_of(&r[0]).pending);
  EXPECT_EQ(entry_of(&r[0]).granted_arena, nullptr);
  EXPECT_TRUE(state.devices.cpu);

  // Completes the entry made above: it picks the arena, records it in the entry and ends the
  // pending state.
  const acquire_result prepared = request(&r[0], action_t::read, acquire_step::prepare);
  EXPECT_TRUE(prepared.acquired);
  EXPECT_EQ(prepared.granted_arena, host);
  EXPECT_FALSE(entry_of(&r[0]).pending);
  EXPECT_EQ(entry_of(&r[0]).granted_arena, host);
}

TEST_F(BufferPolicy, ReleasingAPendingEntryCallsNoHook) {
  install_valid_host();
  // The invalidation that belongs to a write is part of preparing, so registering alone leaves the
  // host untouched and the log empty.
  request(&r[0], action_t::write, acquire_step::register_only);
  policy.release_action(&state, &r[0]);
  EXPECT_TRUE(state.requestors.empty());
  EXPECT_EQ(log.calls, calls{});
  policy.release_action(&state, &r[1]);  // never registered: nothing to do
}

TEST_F(BufferPolicy, AReaderAskingAgainKeepsItsEntryAndCannotWrite) {
  counting_arena* host = install_valid_host();
  ASSERT_TRUE(request(&r[1], action_t::read).acquired);
  const acquire_result again = request(&r[1], action_t::read);
  EXPECT_TRUE(again.acquired);
  EXPECT_EQ(again.granted_arena, host);
  EXPECT_EQ(state.requestors.size(), 1u);
  // A read entry is not upgraded in place. A requestor that needs both accesses has to ask for
  // read_write at the start or release its read entry first.
  const acquire_result write = request(&r[1], action_t::write);
  EXPECT_FALSE(write.acquired);
  EXPECT_EQ(write.conflicting_requestor, &r[1]) << "its own entry blocks it";
}

TEST_F(BufferPolicy, APendingReaderAskingAgainStaysPendingWithItsArenaRecorded) {
  counting_arena* host = install_valid_host();
  request(&r[0], action_t::read, acquire_step::register_only);
  // Asking for both steps on an entry that exists grants and records the arena but does not end
  // the pending state; only the separate prepare step is seen to do that.
  const acquire_result again = request(&r[0], action_t::read);
  EXPECT_EQ(again.granted_arena, host);
  EXPECT_TRUE(entry_of(&r[0]).pending);
  EXPECT_EQ(entry_of(&r[0]).granted_arena, host);
  EXPECT_EQ(entry_of(&r[0]).access, buffer_acquire_info::read_access);
  // The entry has an arena by now, yet no hook runs: release goes by the pending flag, not by
  // whether an arena is recorded.
  policy.release_action(&state, &r[0]);
  EXPECT_EQ(log.calls, calls{}) << "a pending entry's release calls no hook";
}

TEST_F(BufferPolicy, RegistrationMarksTheDeviceKind) {
  struct row {
    executor_device device;
    krel::device_set expected;
  };
  // Both gpucl and gpugl count as gpu, while gputexture marks nothing at all.
  const row rows[] = {
      {executor_device::cpu, {true, false, false}},        {executor_device::gpucl, {false, true, false}},
      {executor_device::gpugl, {false, true, false}},      {executor_device::gputexture, {false, false, false}},
      {executor_device::zentrix, {false, false, true}},
  };
  for (const row& one : rows) {
    bufferstate fresh(8);
    // Registering alone keeps these rows away from the arena lookup, which stops the process for
    // the devices other than the processor cores.
    ASSERT_TRUE(policy.request_acquire_action(&fresh, &r[0], one.device, action_t::read, acquire_step::register_only)
                    .acquired);
    EXPECT_EQ(fresh.devices.cpu, one.expected.cpu) << static_cast<unsigned>(one.device);
    EXPECT_EQ(fresh.devices.gpu, one.expected.gpu) << static_cast<unsigned>(one.device);
    EXPECT_EQ(fresh.devices.zentrix, one.expected.zentrix) << static_cast<unsigned>(one.device);
  }
}

TEST_F(BufferPolicy, RegistrationOfAnUnknownDeviceIsAFatalStop) {
  // The two values border the devices that registration knows, so both ends of the range are
  // tried.
  for (std::uint32_t device : {0u, 6u})
    EXPECT_EXIT(policy.request_acquire_action(&state, &r[0], static_cast<executor_device>(device), action_t::read,
                                              acquire_step::register_only),
                testing::ExitedWithCode(1),
                "include/krel/internal/buffer/bufferstate:540 Unspecified executor_device");
}

TEST_F(BufferPolicy, DeviceLookupServesOnlyTheProcessorCores) {
  // An undefined device is reported by an exception that the caller can catch, whereas the devices
  // in the rows below end the process.
  EXPECT_EQ(what_thrown<api_assert_exception>(
                [&] { policy.get_suitable_existing_arena(&state, executor_device::undefined); }),
            "src/lib/internal/buffer/buffers: 269 get_suitable_existing_arena(): execuctor device is not defined");
  // Lookup never creates: for an empty slot it returns null and leaves creation to
  // create_suitable_arena.
  EXPECT_EQ(policy.get_suitable_existing_arena(&state, cpu), nullptr);
  struct row {
    std::uint32_t device;
    const char* stop;
  };
  const row rows[] = {
      {2, "buffers:284 gpucl not available"},      {3, "buffers:291 gpugl not available"},
      {4, "buffers:298 gputexture not available"}, {5, "buffers:305 zentrix not available"},
      {9, "buffers:275 Unspecified executor_device"},
  };
  for (const row& one : rows) {
    EXPECT_EXIT(policy.get_suitable_existing_arena(&state, static_cast<executor_device>(one.device)),
                testing::ExitedWithCode(1), std::string("get_suitable_existing_arena' at src/lib/internal/buffer/") +
                                                one.stop);
    // Creation is expected to stop at the same source position as the lookup above, because it
    // looks for an existing arena first.
    EXPECT_EXIT(policy.create_suitable_arena(&state, static_cast<executor_device>(one.device)),
                testing::ExitedWithCode(1), one.stop);
  }
}

TEST_F(BufferPolicy, CreatingTheHostArenaGivesOwnedStorageThatIsNotYetValid) {
  // Storage and validity are separate. Creating allocates the 64 bytes but leaves the flag clear
  // until a request or host access fills the arena or declares it valid. A second call returns the
  // existing arena.
  arena* host = policy.create_suitable_arena(&state, cpu);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(state.arenas[0], host);
  EXPECT_EQ(host->get_alloc_type(), arena::owned);
  EXPECT_EQ(host->get_size(), 64u);
  EXPECT_FALSE(state.valid[0]);
  EXPECT_EQ(policy.create_suitable_arena(&state, cpu), host);
}

TEST_F(BufferPolicy, RemovingTheHostArenaInvalidatesAndDeletesIt) {
  policy.remove_device_arena(&state, cpu);  // no arena: nothing happens
  install_valid_host();
  policy.remove_device_arena(&state, cpu);
  // The order matters: the invalidate hook must run while the arena still exists.
  EXPECT_EQ(log.calls, (calls{"host.invalidate", "host.destroyed"}));
  EXPECT_EQ(state.arenas[0], nullptr);
  EXPECT_FALSE(state.valid[0]);
  // Removal begins with the lookup, so it fails with the lookup's text, and the exception must not
  // leave the mutex locked.
  EXPECT_EQ(what_thrown<api_assert_exception>([&] { policy.remove_device_arena(&state, executor_device::undefined); }),
            "src/lib/internal/buffer/buffers: 269 get_suitable_existing_arena(): execuctor device is not defined");
  EXPECT_TRUE(state.mutex.try_lock());
  state.mutex.unlock();
}

TEST_F(BufferPolicy, AnArenaThatARequestorHoldsIsNotDeleted) {
  counting_arena* host = install_valid_host();
  ASSERT_TRUE(request(&r[0], action_t::read).acquired);
  // Holds the host's address and its V, so the later comparison shows that the refusal neither
  // emptied the slot nor cleared the flag.
  const std::string before = state.to_string();
  // Checks only that an exception of this family with some text arrives; the wording is left open.
  EXPECT_FALSE(what_thrown<krel::api_exception>([&] { policy.remove_device_arena(&state, cpu); }).empty());
  EXPECT_EQ(state.to_string(), before);
  EXPECT_EQ(log.calls, calls{});
  policy.release_action(&state, &r[0]);
  EXPECT_EQ(log.calls, calls{"host.release 1"}) << "the hook is called on the living arena";
  policy.remove_device_arena(&state, cpu);
  EXPECT_EQ(state.arenas[0], nullptr);
  (void)host;
}

TEST_F(BufferPolicy, AnArenaWithABoundArenaInAnotherSlotIsNotDeleted) {
  counting_arena* host = install_valid_host();
  state.valid[0] = false;
  auto* view = new foreign_arena(log, "view", 1);
  // The view has no memory of its own but uses the host's, which is why deleting the host has to
  // be refused.
  view->bind_allocate(host);
  state.arenas[1] = view;
  // By the time of the exception slot 0 is already empty, so null is expected there. The view
  // shows B5, one past the last slot, because the arena it is bound to is no longer in any of the
  // slots 0 to 4.
  const std::string expected = krel::internal::strprintf(
      "include/krel/internal/buffer/bufferstate: 352 remove_arena(): Attempting to delete arena=%p, but another "
      "arena=%p is bound to it in bufstate=[0=(%p I UB) 1=(%p I B5) 2=(%p I UB) 3=(%p I UB) 4=(%p I UB) ]",
      static_cast<void*>(host), static_cast<void*>(view), nullptr, static_cast<void*>(view), nullptr, nullptr,
      nullptr);
  EXPECT_EQ(what_thrown<fatal_exception>([&] { policy.remove_device_arena(&state, cpu); }), expected);
  delete host;  // the record no longer owns it
}

TEST_F(BufferPolicy, TextFormShowsEachSlotsArenaValidityAndBinding) {
  counting_arena* host = install_valid_host();
  // Building the expected text with the library's own formatter keeps it independent of how a null
  // pointer is printed.
  EXPECT_EQ(state.to_string(), krel::internal::strprintf("[0=(%p V UB) 1=(%p I UB) 2=(%p I UB) 3=(%p I UB) 4=(%p I UB) ]",
                                                         static_cast<void*>(host), nullptr, nullptr, nullptr, nullptr));
  auto* view = new foreign_arena(log, "view", 2);
  view->bind_allocate(host);
  state.arenas[2] = view;
  state.valid[2] = true;
  // B0 means bound to the arena in slot 0. Slot 2 can be valid and bound at the same time.
  EXPECT_EQ(state.to_string(), krel::internal::strprintf("[0=(%p V UB) 1=(%p I UB) 2=(%p V B0) 3=(%p I UB) 4=(%p I UB) ]",
                                                         static_cast<void*>(host), nullptr, static_cast<void*>(view),
                                                         nullptr, nullptr));
}

TEST_F(BufferPolicy, AValidFlagWithoutItsArenaIsReported) {
  install_valid_host();
  state.valid[0] = false;
  state.valid[3] = true;  // broken: no arena in slot 3
  // The host is stale, so the policy looks for contents and follows the flag in slot 3 to a null
  // source. That is reported before anything is copied.
  EXPECT_EQ(what_thrown<fatal_exception>([&] { request(&r[0], action_t::read); }),
            "src/lib/internal/buffer/buffers: 532 request_acquire_action(): request_acquire_action(): Expected "
            "non-null value for copy_from_arena.");
  // The record's own search for valid contents meets the same broken slot and reports it under its
  // own name.
  EXPECT_EQ(what_thrown<fatal_exception>([&] { state.designate_as_unique_valid_data_arena(state.arenas[0]); }),
            "include/krel/internal/buffer/bufferstate: 302 designate_as_unique_valid_data_arena(): "
            "designate_as_unique_valid_data_arena(): Expected non-null value for one_valid_arena.");
}

TEST_F(BufferPolicy, HostAccessibleArenaIsCreatedValidOrGetsTheContents) {
  // Nothing holds contents yet, so the new arena is valid straight away. The second call finds it
  // valid and returns it unchanged.
  arena* host = policy.get_host_accessible_arena(&state, state.size);
  ASSERT_EQ(state.arenas[0], host);
  EXPECT_EQ(host->get_alloc_type(), arena::owned);
  EXPECT_TRUE(state.valid[0]);
  EXPECT_EQ(policy.get_host_accessible_arena(&state, state.size), host);

  bufferstate stale(16);
  auto* stale_host = new counting_arena(log, "host");
  stale.arenas[0] = stale_host;
  // The record now has a host arena without valid contents and a valid arena elsewhere, so the
  // host must be filled before it is handed out.
  stale.arenas[1] = new foreign_arena(log, "other", 1);
  stale.valid[1] = true;
  EXPECT_EQ(what_thrown<fatal_exception>([&] { policy.get_host_accessible_arena(&stale, stale.size); }),
            "include/krel/internal/buffer/arena: 530 copy_arenas(): Source Arena is of unsupported type")
      << "the valid contents are copied to the host";
}

TEST_F(BufferPolicy, PrepareWithoutRegistrationIsRefused) {
  EXPECT_FALSE(what_thrown<api_assert_exception>([&] { request(&r[0], action_t::read, acquire_step::prepare); })
                   .empty());
  // The prepare step must not make up for the missing registration by adding an entry itself.
  EXPECT_TRUE(state.requestors.empty());
}

}  // namespace
