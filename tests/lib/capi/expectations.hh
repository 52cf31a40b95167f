#pragma once

// Checks that the C interface tests share.
//
//   expect_refusal<krel::api_exception>([&] { krel_task_then(a, b); }, "include/krel/...: 645 ...");
//   expect_wait_held_until([&] { krel_task_wait_for(t); }, [&] { open = true; }, "t's wait");

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace krel_test {

// The call raises the exception type with exactly the message given.
template <typename Exception, typename Call>
void expect_refusal(Call call, const char* message) {
  try {
    call();
    ADD_FAILURE() << "no exception; expected: " << message;
  } catch (const Exception& refused) {
    EXPECT_STREQ(refused.what(), message);
  }
}

// The wait, on a thread of its own, has not returned a while later; after the release it returns.
template <typename Wait, typename Release>
void expect_wait_held_until(Wait wait, Release release, const char* what) {
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    wait();
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load()) << what << " returned before the release";
  release();
  waiter.join();
}

}  // namespace krel_test
