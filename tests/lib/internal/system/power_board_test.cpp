// Frequency domains, the performance-lock client and power modes on the fixture board homog8
// (eight cores, seven processor and six GPU frequencies, the fake client library), and the client
// library's variants. Each suite runs in a process of its own whose platform root is the board.

#include "lib/internal/system/platform.hh"
#include "lib/internal/system/power.hh"

#include "child_process.hh"
#include "fake_perf_lock.hh"

#include <krel/c/power.h>
#include <krel/internal/scheduler/runtime_state.hh>
#include <krel/power.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace krel::internal::power {
namespace {

using calls = std::vector<perf_lock_call>;
using krel::device_type;

// Compares the exact calls that reach a fake client library with those expected of frequency
// domains, power modes and goals. A test makes a request, then takes the recorded calls, which
// also empties the record, so each comparison covers only what happened since the last one. The
// domains, the goal and the library's record are shared by the process, and the fixture returns
// them to a neutral state before each test. Time moves only when a test advances the clock, which
// makes regulation steps predictable. The last suites cover process exit, the C interface and
// differing client libraries.
std::string client_library(const char* name) { return platform::vendor_library_directory() + name; }

// Reads and empties the record; a call whose result is ignored just discards what was sent so far.
calls take_calls() { return take_perf_lock_calls(client_library("libzarn-boostd-client.so")); }

// Every processor entry of a request: (base + position) << 8 | frequency in 100 MHz.
std::vector<int> entries(int base, int count, int hundreds_of_mhz, std::vector<int> before = {}) {
  // entries(2, 4, 15) gives 0x020F, 0x030F, 0x040F and 0x050F. Codes passed in before, such as the
  // one for the core count, stay in front, since the order is part of the comparison.
  for (int position = 0; position < count; ++position) before.push_back(((base + position) << 8) | hundreds_of_mhz);
  return before;
}

krel::device_set devices(bool cpu, bool gpu) {
  krel::device_set chosen;
  chosen.cpu = cpu;
  chosen.gpu = gpu;
  return chosen;
}

// The clock that regulation reads, moved by the tests.
std::atomic<std::uint64_t> g_now{1'000'000'000'000};
std::uint64_t test_clock() { return g_now.load(); }
// The clock counts nanoseconds, so one second adds 1e9.
void advance(double seconds) { g_now += static_cast<std::uint64_t>(seconds * 1e9); }

class Homog8 : public ::testing::Test {
 protected:
  // The order matters: the clock is replaced before anything may read it, the goal and the held
  // requests are dropped next, and the calls this causes are discarded last, so that a test starts
  // with an empty record.
  void SetUp() override {
    platform::testing::set_clock(test_clock);
    krel::power::clear_goal();
    krel::power::request_mode(krel::power::mode::normal, devices(true, true));
    take_calls();
  }
  void TearDown() override { platform::testing::set_clock(nullptr); }
};

using Homog8_Client = Homog8;
using Homog8_Power = Homog8;
using Homog8_C = Homog8;

TEST_F(Homog8_Client, StartUpRegisteredBothDevicesAndLoadedTheClient) {
  EXPECT_EQ(g_num_cores, 8u);
  EXPECT_TRUE(is_valid_soc());
  EXPECT_FALSE(g_is_big_little_soc);
  EXPECT_TRUE(is_supported());
  EXPECT_TRUE(krel::power::is_supported());
  // Seven processor frequencies have indexes 0 to 6 with the middle at 3; six GPU frequencies have
  // 0 to 5, and of the two middle ones the upper, 3, is taken.
  EXPECT_EQ(max_freq_index(device_type::cpu), 6u);
  EXPECT_EQ(median_freq_index(device_type::cpu), 3u);
  EXPECT_EQ(max_freq_index(device_type::gpu), 5u);
  EXPECT_EQ(median_freq_index(device_type::gpu), 3u);
  EXPECT_EQ(max_cpu_cores(), 8u);
  const freq_domain* cpu = get_global_manager()->device(device_type::cpu).active_domain();
  ASSERT_NE(cpu, nullptr);
  EXPECT_EQ(get_global_manager()->device(device_type::cpu).active_category(), device_manager::single);
  EXPECT_EQ(cpu->first_core(), 0u);
  EXPECT_EQ(cpu->last_core(), 7u);
}

TEST_F(Homog8_Client, FrequencyRequestsWaitForAMinimumCoreCount) {
  // A domain of its own, apart from the runtime's, with one frequency of 1550000 kHz. In units of
  // 100 MHz that is cut to 15, or 0x0F.
  cpu_freq_domain domain(0, 7, {1550000}, 7, false);
  // A frequency is sent as one entry per requested core. Without a core count there is nothing to
  // send, and the index stays at -1.
  domain.request_freqs(0, freq_limit::floor, 100);
  EXPECT_EQ(take_calls(), calls{});
  EXPECT_EQ(domain.floor_index(), -1);

  // Four cores under code 7 make 0x0704, and the floor that follows then has four entries.
  domain.request_min_cores(4, 0);
  domain.request_freqs(0, freq_limit::floor, 100);
  EXPECT_EQ(take_calls(), (calls{hold_begin(0, {0x0704}), hold_begin(100, {0x020F, 0x030F, 0x040F, 0x050F})}));
  EXPECT_EQ(domain.floor_index(), 0);

  // A repeated request gets a new handle, so the old one has to be read before the call that ends
  // it.
  const int floor_handle = static_cast<int>(domain.handle(freq_domain::floor_slot));
  domain.request_freqs(0, freq_limit::floor, 200);
  EXPECT_EQ(take_calls(), (calls{hold_end(floor_handle), hold_begin(200, {0x020F, 0x030F, 0x040F, 0x050F})}));

  const int min_cores_handle = static_cast<int>(domain.handle(freq_domain::min_cores_slot));
  const int new_floor_handle = static_cast<int>(domain.handle(freq_domain::floor_slot));
  // Releases the floor before the core count, and leaves both slots empty.
  domain.release_all();
  EXPECT_EQ(take_calls(), (calls{hold_end(new_floor_handle), hold_end(min_cores_handle)}));
  domain.release_all();
  EXPECT_EQ(take_calls(), calls{}) << "empty slots release nothing";
}

TEST_F(Homog8_Client, CombinedRequestsOfABigClusterUseTheSecondCodes) {
  // A cluster that starts at core 4 takes 77 as its core count code, and its caps count from 35
  // instead of 21.
  cpu_freq_domain big(4, 7, {1200000, 2400000}, 77, false);
  big.request_min_cores(2, 0);
  take_calls();
  const int min_cores_handle = static_cast<int>(big.handle(freq_domain::min_cores_slot));
  // The combined request replaces the separate core count, whose hold ends first. It sends the
  // count and four cap entries at 2400000 kHz, or 24, in a single call.
  big.request_min_cores_and_freqs(4, 1, freq_limit::cap, 500);
  EXPECT_EQ(take_calls(), (calls{hold_end(min_cores_handle), hold_begin(500, entries(35, 4, 24, {(77 << 8) | 4}))}));
  EXPECT_EQ(big.cap_index(), 1);
  EXPECT_EQ(big.floor_index(), -1);
  big.release_min_cores_and_freqs();
  EXPECT_EQ(big.cap_index(), -1);
  EXPECT_EQ(big.min_core_count(), 0u);
  take_calls();

  // With the last argument true, floor entries count from 31 instead of 2, even though the cluster
  // starts at core 0.
  cpu_freq_domain chip_model(0, 7, {1200000}, 7, true);
  chip_model.request_min_cores_and_freqs(2, 0, freq_limit::floor, 0);
  EXPECT_EQ(take_calls(), (calls{hold_begin(0, entries(31, 2, 12, {0x0702}))}));
  chip_model.release_all();
  take_calls();
}

TEST_F(Homog8_Client, GpuRequestsNameALevelCountedFromTheTop) {
  // With six frequencies the level is 5 minus the index: the cap at index 0 is sent as level 5,
  // the floor at index 4 as level 1. Index 6 is out of range and sends nothing.
  gpu_freq_domain gpu({1, 2, 3, 4, 5, 6});
  gpu.request_freqs(0, freq_limit::cap, 10);
  gpu.request_freqs(4, freq_limit::floor, 20);
  gpu.request_freqs(6, freq_limit::floor, 20);
  EXPECT_EQ(take_calls(), (calls{hold_begin(10, {0x42808000, 5}), hold_begin(20, {0x42804000, 1})}));
  gpu.release_all();
  take_calls();
}

TEST_F(Homog8_Client, GpuDomainsRefuseCoreCounts) {
  gpu_freq_domain gpu({1, 2});
  // Lambdas without captures convert to plain function pointers, so one loop can run all the
  // operations.
  const struct {
    void (*operation)(gpu_freq_domain&);
    const char* text;
  } cases[] = {
      {[](gpu_freq_domain& g) { g.request_min_cores(1, 0); },
       "src/lib/internal/system/powerexecutor: 174 request_min_cores(): gpu_freq_domain does not support "
       "request_min_cores"},
      {[](gpu_freq_domain& g) { g.release_min_cores(); },
       "src/lib/internal/system/powerexecutor: 177 release_min_cores(): gpu_freq_domain does not support "
       "release_min_cores"},
      {[](gpu_freq_domain& g) { g.request_min_cores_and_freqs(1, 0, freq_limit::cap, 0); },
       "src/lib/internal/system/powerexecutor: 180 request_min_cores_and_freqs(): gpu_freq_domain does not support "
       "request_min_cores_and_freqs"},
      {[](gpu_freq_domain& g) { g.release_min_cores_and_freqs(); },
       "src/lib/internal/system/powerexecutor: 183 release_min_cores_and_freqs(): gpu_freq_domain does not support "
       "release_min_cores_and_freqs"},
  };
  for (const auto& one : cases) {
    try {
      one.operation(gpu);
      ADD_FAILURE() << "no exception for " << one.text;
    } catch (const fatal_exception& refused) {
      EXPECT_STREQ(refused.what(), one.text);
    }
  }
}

TEST_F(Homog8_Client, ShutDownReleasesEverythingAndUnloadsTheClient) {
  request_min_cores(8, 0);
  request_freqs(2, freq_limit::cap, 0, device_type::cpu);
  const freq_domain& cpu = *get_global_manager()->device(device_type::cpu).active_domain();
  // Both handles are copied before shut-down, because the domain is not to be read after it.
  const int cap_handle = static_cast<int>(cpu.handle(freq_domain::cap_slot));
  const int min_cores_handle = static_cast<int>(cpu.handle(freq_domain::min_cores_slot));
  take_calls();
  // Keeps the library mapped, so that its record outlives the runtime's dlclose.
  void* kept = dlopen(client_library("libzarn-boostd-client.so").c_str(), RTLD_NOLOAD | RTLD_LAZY);
  // RTLD_NOLOAD finds only a library that is already loaded, so a null here would mean that
  // start-up had not loaded the client.
  ASSERT_NE(kept, nullptr);
  terminate_control();
  EXPECT_FALSE(is_supported());
  EXPECT_EQ(take_calls(), (calls{hold_end(cap_handle), hold_end(min_cores_handle)}));
  request_min_cores(8, 0);
  EXPECT_EQ(take_calls(), calls{}) << "requests after shut-down reach nothing";
  release_all();
  dlclose(kept);
  // Brings power control back for the tests that follow in this process.
  init_control();
  EXPECT_TRUE(is_supported());
}

// The cap is one below the top and the floor is the middle: indexes 5 and 3 for the processor, at
// 1.4 and 1.0 GHz, and 4 and 3 for the GPU, sent as levels 1 and 2. The core count travels with
// the cap, and the floor relies on it.
TEST_F(Homog8_Power, EfficientModeCapsAndFloorsBothDevices) {
  krel::power::request_mode(krel::power::mode::efficient, std::chrono::milliseconds(1000), devices(true, false));
  EXPECT_EQ(take_calls(), (calls{hold_begin(1000, entries(21, 8, 14, {0x0708})), hold_begin(1000, entries(2, 8, 10))}));
  krel::power::request_mode(krel::power::mode::efficient, std::chrono::milliseconds(1000), devices(false, true));
  EXPECT_EQ(take_calls(), (calls{hold_begin(1000, {0x42808000, 1}), hold_begin(1000, {0x42804000, 2})}));
}

// Half of eight cores is four, so the processor cap has four entries, at index 3 or 1.0 GHz. The
// GPU's middle index 3 becomes level 2.
TEST_F(Homog8_Power, SaverModeHalvesTheCoresAndCapsAtTheMiddle) {
  krel::power::request_mode(krel::power::mode::saver, std::chrono::milliseconds(700), devices(true, true));
  EXPECT_EQ(take_calls(), (calls{hold_begin(700, entries(21, 4, 10, {0x0704})), hold_begin(700, {0x42808000, 2})}));
}

TEST_F(Homog8_Power, PerfBurstLastsAtMostThreeSeconds) {
  // Zero asks for the longest burst, and anything above 3000 ms is cut to it.
  const struct {
    int asked;
    int sent;
  } cases[] = {{0, 3000}, {2000, 2000}, {5000, 3000}, {3000, 3000}};
  for (const auto& one : cases) {
    // Ends the previous burst first, so that the comparison sees only one new hold and no release.
    krel::power::request_mode(krel::power::mode::normal, devices(true, false));
    take_calls();
    krel::power::request_mode(krel::power::mode::perf_burst, std::chrono::milliseconds(one.asked), devices(true, false));
    EXPECT_EQ(take_calls(), (calls{hold_begin(one.sent, entries(2, 8, 17, {0x0708}))})) << one.asked;
  }
}

TEST_F(Homog8_Power, WindowModeHoldsTheClocksBetweenItsPercentages) {
  krel::power::request_mode(krel::power::mode::window(50, 50), std::chrono::milliseconds(100), devices(true, true));
  // (6 + 1) * 50 / 100 = 3.5 rounds to index 4; the GPU's (5 + 1) * 50 / 100 = 3 gives level 2.
  EXPECT_EQ(take_calls(), (calls{hold_begin(100, entries(21, 8, 12, {0x0708})), hold_begin(100, entries(2, 8, 12)),
                                 hold_begin(100, {0x42808000, 2}), hold_begin(100, {0x42804000, 2})}));
  krel::power::request_mode(krel::power::mode::normal, devices(true, true));
  take_calls();
  // The upper bound gives (6 + 1) * 100 / 100 = 7, which is limited to the top index 6, or 1.7
  // GHz. The lower bound gives index 0, or 300 MHz.
  krel::power::request_mode(krel::power::mode::window(0, 100), std::chrono::milliseconds(100), devices(true, false));
  EXPECT_EQ(take_calls(), (calls{hold_begin(100, entries(21, 8, 17, {0x0708})), hold_begin(100, entries(2, 8, 3))}));
}

TEST_F(Homog8_Power, WindowsWithInvalidPercentagesCannotBeMade) {
  EXPECT_NO_THROW(krel::power::mode::window(50, 50));
  // Equal bounds are fine, as shown above. The first pair is refused for its order, the other two
  // for exceeding 100.
  for (auto [low, high] : {std::pair{60, 40}, std::pair{0, 101}, std::pair{101, 101}}) {
    try {
      krel::power::mode::window refused(low, high);
      ADD_FAILURE() << low << '-' << high << " was accepted";
    } catch (const fatal_exception& refused) {
      EXPECT_STREQ(refused.what(),
                   "include/krel/powercontrol: 42 window(): Window power mode requires values between 0 and 100 and "
                   "a minimum percent lower than the maximum");
    }
  }
}

// Mode 4 is ignored without an exception. The legacy saver call that follows sends processor
// entries only, none for the GPU.
TEST_F(Homog8_Power, ALegacyModeOutsideTheTableDoesNothing) {
  legacy::request_mode(static_cast<legacy::mode>(4), std::chrono::milliseconds(100));
  EXPECT_EQ(take_calls(), calls{});
  legacy::request_mode(legacy::mode::saver, std::chrono::milliseconds(100));
  EXPECT_EQ(take_calls(), (calls{hold_begin(100, entries(21, 4, 10, {0x0704}))}));
}

TEST_F(Homog8_Power, AGoalHoldsAllCoresAndCapsTwoBelowTheMiddle) {
  krel::power::set_goal(60, 0, devices(false, true));
  EXPECT_EQ(take_calls(), calls{}) << "a goal without the processor changes nothing";
  krel::power::set_goal(60, 0, devices(true, false));
  // The middle index is 3, so the cap goes to index 1, or 500 MHz. The core count is held
  // separately here, so that later steps can replace the cap alone.
  EXPECT_EQ(take_calls(), (calls{hold_begin(0, {0x0708}), hold_begin(0, entries(21, 8, 5))}));
}

// The step is the error plus a tenth of its sum over time. Steps up raise the cap to at most 5 and
// only then the floor, to at most 3; steps down drop the floor and lower the cap to no less than
// 1. Each change ends the old hold before a new one begins.
TEST_F(Homog8_Power, RegulationStepsTheCapThenTheFloorAndDropsBoth) {
  krel::power::set_goal(60, 0, devices(true, false));
  take_calls();
  const freq_domain& cpu = *get_global_manager()->device(device_type::cpu).active_domain();

  krel::power::regulate(30);
  EXPECT_EQ(take_calls(), calls{}) << "no step within a second";
  advance(1);
  const int cap_handle = static_cast<int>(cpu.handle(freq_domain::cap_slot));
  krel::power::regulate(30);  // ceil(30 + 0.1 * 30) = 33: the cap rises from 1 to its top, 5
  EXPECT_EQ(take_calls(), (calls{hold_end(cap_handle), hold_begin(0, entries(21, 8, 14))}));
  EXPECT_EQ(cpu.cap_index(), 5);

  advance(1);
  krel::power::regulate(30);  // 30 + 0.1 * 60 = 36 with the cap at the top: the floor rises to 3
  EXPECT_EQ(take_calls(), (calls{hold_begin(0, entries(2, 8, 10))}));
  EXPECT_EQ(cpu.floor_index(), 3);

  advance(1);
  const int floor_handle = static_cast<int>(cpu.handle(freq_domain::floor_slot));
  const int top_cap_handle = static_cast<int>(cpu.handle(freq_domain::cap_slot));
  // The error is 60 - 100 = -40, which brings the sum over time from 60 down to 20. One large step
  // down can therefore undo both earlier steps at once.
  krel::power::regulate(100);  // -40 + 0.1 * 20 = -38: the floor goes, the cap falls to 1
  EXPECT_EQ(take_calls(),
            (calls{hold_end(floor_handle), hold_end(top_cap_handle), hold_begin(0, entries(21, 8, 5))}));
  EXPECT_EQ(cpu.cap_index(), 1);
  EXPECT_EQ(cpu.floor_index(), -1);
}

TEST_F(Homog8_Power, AMeasurementWithinTheToleranceMakesNoStepAndKeepsTheStepTime) {
  krel::power::set_goal(60, 0.1f, devices(true, false));
  take_calls();
  advance(1);
  // The tolerance is 0.1 * 60 = 6 and the measurement is only 4 below the goal. The next call
  // follows without advancing the clock, so it can step only if this one left the step time alone.
  krel::power::regulate(56);
  EXPECT_EQ(take_calls(), calls{});
  krel::power::regulate(30);
  EXPECT_EQ(take_calls().size(), 2u) << "the last step is still more than a second ago";
}

TEST_F(Homog8_Power, MeasurementsThatAreNoNumbersMakeNoStep) {
  krel::power::set_goal(60, 0, devices(true, false));
  take_calls();
  advance(1);
  // Both values are ignored and leave the regulator usable, as the step further down shows without
  // more time passing.
  krel::power::regulate(std::numeric_limits<float>::quiet_NaN());
  krel::power::regulate(std::numeric_limits<float>::infinity());
  EXPECT_EQ(take_calls(), calls{});
  // After one second the output is 3e38 + 0.1 * 3e38 = 3.3e38, which a float can still hold but an
  // integer step cannot.
  krel::power::regulate(-3e38f);  // a step far beyond 32 bits saturates: the cap goes to its top
  EXPECT_EQ(get_global_manager()->device(device_type::cpu).active_domain()->cap_index(), 5);
}

TEST_F(Homog8_Power, AMeasurementWhoseOutputOverflowsLeavesTheRegulatorAsItWas) {
  krel::power::set_goal(60, 0, devices(true, false));
  take_calls();
  // Two seconds instead of one make the difference: twice 3e38 no longer fits a float, whereas
  // over a single second it would.
  advance(2);
  // A finite error whose integral over two seconds is beyond every float.
  krel::power::regulate(-3e38f);
  EXPECT_EQ(take_calls(), calls{});
  advance(1);
  // Three seconds since the goal was set: 30 + 0.1 * 90 = 39 steps up.
  krel::power::regulate(30);
  EXPECT_EQ(take_calls().size(), 2u) << "the regulator goes on stepping";
  EXPECT_EQ(get_global_manager()->device(device_type::cpu).active_domain()->cap_index(), 5);
}

TEST_F(Homog8_Power, AModeForTheProcessorEndsTheGoal) {
  krel::power::set_goal(60, 0, devices(true, false));
  const freq_domain& cpu = *get_global_manager()->device(device_type::cpu).active_domain();
  // The handles are read while the goal still holds them, since the mode request below ends both
  // before it sends its own.
  const int cap_handle = static_cast<int>(cpu.handle(freq_domain::cap_slot));
  const int min_cores_handle = static_cast<int>(cpu.handle(freq_domain::min_cores_slot));
  take_calls();
  krel::power::request_mode(krel::power::mode::perf_burst, std::chrono::milliseconds(100), devices(true, false));
  EXPECT_EQ(take_calls(), (calls{hold_end(cap_handle), hold_end(min_cores_handle),
                                 hold_begin(100, entries(2, 8, 17, {0x0708}))}));
  // Enough time for a step, so the silence that follows can come only from the missing goal.
  advance(2);
  krel::power::regulate(0);
  EXPECT_EQ(take_calls(), calls{}) << "no goal, no regulation";
}

TEST_F(Homog8_Power, ANegativeToleranceStopsTheProcess) {
  // The check runs in a child process, so the runtime of this one goes on unharmed.
  EXPECT_DEATH(krel::power::set_goal(60, -0.5f, devices(true, false)), "Invalid error for regulation: -0.5000");
}

// Shut-down releases the requests held in the platform's service on every way out, also when it
// leaves runtime threads behind.
TEST(Homog8_Exit, HeldRequestsAreReleasedHoweverTheProcessEnds) {
  for (const char* way : {"return", "exit-in-task", "exit-while-waiting"}) {
    SCOPED_TRACE(way);
    // The child has its own copy of the fake library, so the release is looked for in its standard
    // error. Leak detection is turned off because a leak report would change the exit status,
    // which has to be 0.
    const krel_test::child_result result =
        krel_test::run_child({POWER_PROBE_PATH, way}, krel_test::standard_error::pipe,
                             {{"FAKE_PERF_LOCK_TRACE", "1"}, {"ASAN_OPTIONS", "detect_leaks=0"}});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "holding\n");
    EXPECT_NE(result.err.find("zarn_hold_end(1)\n"), std::string::npos) << result.err;
  }
}

TEST_F(Homog8_C, PowerFunctionsActOnTheProcessorAlone) {
  krel_power_request_efficient_mode(1000);
  EXPECT_EQ(take_calls(), (calls{hold_begin(1000, entries(21, 8, 14, {0x0708})), hold_begin(1000, entries(2, 8, 10))}));
  krel_power_request_normal_mode();
  // Two releases: the cap combined with the core count, and the floor.
  EXPECT_EQ(take_calls().size(), 2u);
  krel_power_request_saver_mode(300);
  EXPECT_EQ(take_calls(), (calls{hold_begin(300, entries(21, 4, 10, {0x0704}))}));
  // Saver mode sends its core count and cap in one call, so both share the handle of the combined
  // slot.
  const int saver_handle = static_cast<int>(
      get_global_manager()->device(device_type::cpu).active_domain()->handle(freq_domain::combined_slot));
  // Goes from one mode to the next without a normal mode between: the saver hold ends first, and
  // the 5000 ms are cut to 3000.
  krel_power_request_perf_burst_mode(5000);
  EXPECT_EQ(take_calls(), (calls{hold_end(saver_handle), hold_begin(3000, entries(2, 8, 17, {0x0708}))}));
}

// Bad bounds raise an exception before anything is sent. A valid window sends two holds, cap and
// floor, for the processor alone.
TEST_F(Homog8_C, WindowsAreCheckedBeforeAnyRequest) {
  EXPECT_THROW(krel_power_request_window_mode(60, 40, 100), fatal_exception);
  EXPECT_THROW(krel_power_request_window_mode(0, 101, 100), fatal_exception);
  EXPECT_EQ(take_calls(), calls{});
  krel_power_request_window_mode(50, 50, 100);
  EXPECT_EQ(take_calls().size(), 2u);
}

TEST_F(Homog8_C, GoalsKeepTheirFractionalTolerance) {
  // If the tolerance were cut to a whole number on its way through the C interface, it would
  // become 0 and the measurement below would cause a step.
  krel_power_set_goal(60, 0.25f);
  take_calls();
  advance(1);
  krel_power_regulate(48);  // 20 % below the goal: inside a tolerance of 0.25, outside one of 0
  EXPECT_EQ(take_calls(), calls{});
  krel_power_clear_goal();
  EXPECT_EQ(take_calls().size(), 2u) << "the goal's core count and cap are released";
}

TEST(OptOnly_Client, TheSecondLibraryNameIsLoadedWhenTheFirstIsMissing) {
  EXPECT_TRUE(is_supported());
  std::lock_guard<std::mutex> hold(power_mutex());
  request_min_cores(3, 0);
  // The record is taken from the second library, which proves that the request went there: three
  // cores under code 7 make 0x0703.
  EXPECT_EQ(take_perf_lock_calls(client_library("libzarn-opt.so")), (calls{hold_begin(0, {0x0703})}));
  release_min_cores();
}

TEST(WithoutEnd_Client, ALibraryLackingAFunctionStaysLoadedButUnused) {
  EXPECT_FALSE(is_supported());
  const std::string path = client_library("libzarn-boostd-client.so");
  // RTLD_NOLOAD loads nothing, so a handle here means that the runtime has kept the library open
  // although it reports no support.
  void* library = dlopen(path.c_str(), RTLD_NOLOAD | RTLD_LAZY);
  EXPECT_NE(library, nullptr);
  // Gives back only the reference that the lookup above added; the library stays mapped for the
  // record read below.
  if (library != nullptr) dlclose(library);
  std::lock_guard<std::mutex> hold(power_mutex());
  request_min_cores(3, 0);
  // The library is there and could record calls, so an empty record shows that the request was
  // never passed on.
  EXPECT_EQ(take_perf_lock_calls(path), calls{});
  release_min_cores();
}

}  // namespace
}  // namespace krel::internal::power
