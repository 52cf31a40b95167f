// Runs one scenario of the library's output path; the test chose what standard error is.
//   log_probe messages          two messages
//   log_probe capture-messages  the same, with the Android log copied to standard output
//   log_probe fatal             a fatal stop, with an exit handler that must not run
//   log_probe info              two information lines
//   log_probe strprintf-locale  a formatting failure inside strprintf

#include <krel/internal/util/diagnostics.hh>
#include <krel/internal/util/strprintf.hh>

#include <android/log.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

void copy_to_standard_output(const __android_logger_data* data, const char* message) {
  std::printf("%d|%s|%s\n", data->priority, data->tag, message);
  std::fflush(stdout);
}

void exit_handler() {
  const char marker[] = "exit handler ran\n";
  write(STDOUT_FILENO, marker, sizeof marker - 1);
}

}  // namespace

int main(int argc, char** argv) {
  const char* scenario = argc > 1 ? argv[1] : "";
  if (std::strcmp(scenario, "capture-messages") == 0) {
    __android_log_set_logger(copy_to_standard_output);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
  }
  if (std::strcmp(scenario, "messages") == 0 || std::strcmp(scenario, "capture-messages") == 0) {
    krel_android_logprintf(4, "x=%d", 7);
    krel_android_logprintf(6, "x=%d", 7);
    return 0;
  }
  if (std::strcmp(scenario, "fatal") == 0) {
    std::atexit(exit_handler);
    KREL_FATAL("stop %d", 42);
  }
  if (std::strcmp(scenario, "info") == 0) {
    KREL_INFO("first");
    KREL_INFO("second %d", 2);
    return 0;
  }
  if (std::strcmp(scenario, "strprintf-locale") == 0) {
    std::atexit(exit_handler);
    krel::internal::strprintf("%ls", L"\xe9");
    return 0;
  }
  return 2;
}
