#pragma once

// The record of the fake performance-lock library (fake_perf_lock.cpp), and how tests read it.

#include <dlfcn.h>

#include <string>
#include <vector>

struct fake_perf_lock_call {
  static constexpr int max_entries = 64;
  enum kind_type : int { begin = 0, end = 1 } kind;
  int handle;    // begin: the handle passed in; end: the handle ended
  int duration;  // begin only
  int count;     // begin only
  int list[max_entries];
  int result;    // begin: the handle returned
};

using fake_perf_lock_take_function = int (*)(fake_perf_lock_call*, int);

// One call as tests compare it.
struct perf_lock_call {
  bool begin;
  int handle_or_duration;  // begin: the duration; end: the handle ended
  std::vector<int> list;
  bool operator==(const perf_lock_call& other) const {
    return begin == other.begin && handle_or_duration == other.handle_or_duration && list == other.list;
  }
};

inline perf_lock_call hold_begin(int duration, std::vector<int> list) { return {true, duration, std::move(list)}; }
inline perf_lock_call hold_end(int handle) { return {false, handle, {}}; }

// Takes the calls recorded since the last take from the loaded library at path; empty when it is
// not loaded.
inline std::vector<perf_lock_call> take_perf_lock_calls(const std::string& path) {
  void* library = dlopen(path.c_str(), RTLD_NOLOAD | RTLD_LAZY);
  if (library == nullptr) return {};
  auto take = reinterpret_cast<fake_perf_lock_take_function>(dlsym(library, "fake_perf_lock_take"));
  std::vector<fake_perf_lock_call> raw(256);
  const int taken = take != nullptr ? take(raw.data(), static_cast<int>(raw.size())) : 0;
  dlclose(library);
  std::vector<perf_lock_call> calls;
  for (int i = 0; i < taken; ++i) {
    const fake_perf_lock_call& one = raw[i];
    if (one.kind == fake_perf_lock_call::begin) {
      calls.push_back(hold_begin(one.duration, std::vector<int>(one.list, one.list + one.count)));
    } else {
      calls.push_back(hold_end(one.handle));
    }
  }
  return calls;
}
