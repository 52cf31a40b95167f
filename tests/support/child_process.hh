#pragma once

// Runs a program in a child process whose standard error is what a test needs it to be, and
// collects what it wrote. In a cross build the program runs through the build's emulator.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace krel_test {

enum class standard_error { regular_file, pipe, terminal, null_device, closed };

struct child_result {
  int exit_status = -1;  // the status passed to exit, or -1 when the child did not exit normally
  std::string out;       // standard output
  std::string err;       // standard error (empty for null_device and closed)
};

// Changes to the child's environment: a value sets the variable, nullopt removes it; the rest of
// the test's environment is inherited.
using environment_changes = std::map<std::string, std::optional<std::string>>;

child_result run_child(const std::vector<std::string>& arguments, standard_error kind,
                       const environment_changes& environment = {});

}  // namespace krel_test
