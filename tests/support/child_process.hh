#pragma once

// Runs a program in a child process whose standard error is what a test needs it to be, and
// collects what it wrote.

#include <string>
#include <vector>

namespace krel_test {

enum class standard_error { regular_file, pipe, terminal, null_device, closed };

struct child_result {
  int exit_status = -1;  // the status passed to exit, or -1 when the child did not exit normally
  std::string out;       // standard output
  std::string err;       // standard error (empty for null_device and closed)
};

child_result run_child(const std::vector<std::string>& arguments, standard_error kind);

}  // namespace krel_test
