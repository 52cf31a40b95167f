/*
 * Runs a command in a forked child and returns its exit status with the text it wrote to standard
 * output and standard error. Everything that allocates, the argument and environment arrays, is
 * built before the fork; the child then only rearranges descriptors and execs. The parent closes
 * its copies of the write ends, drains the output until end of file and only then reaps the child.
 * Standard error arrives through a pipe or terminal while the child runs, or is read back from a
 * temporary file after it has ended.
 */
#include "child_process.hh"

#include "emulator.hh"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace krel_test {

namespace {

void fail(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

// Rewinds first: the child inherited this descriptor across fork and shares its file offset, which
// its writes left at the end.
std::string read_file(int fd) {
  std::string text;
  char buffer[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// Reads both descriptors until each reports end of file (a terminal's master reports EIO instead).
void drain(int out_fd, std::string& out, int err_fd, std::string& err) {
  // Polling both together keeps the child from blocking on one full pipe while the parent waits on
  // the other. poll ignores negative descriptors, so -1 serves both for no standard error and for
  // a stream that has ended.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* texts[2] = {&out, &err};
  int open = err_fd >= 0 ? 2 : 1;
  char buffer[4096];
  while (open > 0) {
    if (poll(fds, err_fd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a hang-up may come alone, and the read is what turns it
      // into end of file or EIO.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// The test's environment with the changes applied, as "NAME=value" entries; built before fork, so
// that the child only execs.
std::vector<std::string> child_environment(const environment_changes& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // Compares the whole name, so a change to PATH drops "PATH=/bin" but keeps "PATHS=x". Removed
    // variables are dropped here too and simply not added back below.
    if (changes.count(text.substr(0, text.find('='))) == 0) entries.push_back(text);
  }
  for (const auto& [name, value] : changes)
    if (value) entries.push_back(name + "=" + *value);
  return entries;
}

// The pointers borrow from the strings, so the vector passed in must outlive the result and stay
// unmodified.
std::vector<char*> null_terminated(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

child_result run_child(const std::vector<std::string>& arguments, standard_error kind,
                       const environment_changes& environment) {
  std::vector<std::string> command = emulator_command();
  command.insert(command.end(), arguments.begin(), arguments.end());
  const std::vector<char*> argv = null_terminated(command);
  const std::vector<std::string> environment_entries = child_environment(environment);
  const std::vector<char*> envp = null_terminated(environment_entries);

  int out_pipe[2];
  if (pipe(out_pipe) != 0) fail("pipe");
  int child_err = -1;   // what becomes the child's fd 2
  int parent_err = -1;  // where the parent reads it
  char file_name[] = "/tmp/krel-child-stderr-XXXXXX";
  switch (kind) {
    case standard_error::regular_file:
      child_err = mkstemp(file_name);
      if (child_err < 0) fail("mkstemp");
      // The open descriptor keeps the nameless file alive, and nothing is left behind in /tmp.
      unlink(file_name);
      break;
    case standard_error::pipe: {
      int err_pipe[2];
      if (pipe(err_pipe) != 0) fail("pipe");
      parent_err = err_pipe[0];
      child_err = err_pipe[1];
      break;
    }
    case standard_error::terminal: {
      int master, slave;
      if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) fail("openpty");
      termios raw;
      tcgetattr(slave, &raw);
      // Raw mode turns off output processing, which would otherwise deliver each "\n" as "\r\n".
      cfmakeraw(&raw);
      tcsetattr(slave, TCSANOW, &raw);
      parent_err = master;
      child_err = slave;
      break;
    }
    case standard_error::null_device:
      child_err = open("/dev/null", O_WRONLY);
      if (child_err < 0) fail("open /dev/null");
      break;
    case standard_error::closed:
      break;
  }

  const pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    if (child_err >= 0) {
      dup2(child_err, STDERR_FILENO);
    } else {
      close(STDERR_FILENO);
    }
    if (kind == standard_error::terminal) setsid();
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }

  // While the parent held a write end, drain would never see end of file.
  close(out_pipe[1]);
  if (kind == standard_error::pipe || kind == standard_error::terminal) close(child_err);
  child_result result;
  drain(out_pipe[0], result.out, parent_err, result.err);
  close(out_pipe[0]);
  if (parent_err >= 0) close(parent_err);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that calls exit(3) gives 3; one killed by a signal gives -1.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (kind == standard_error::regular_file) {
    result.err = read_file(child_err);
    close(child_err);
  } else if (kind == standard_error::null_device) {
    close(child_err);
  }
  return result;
}

}  // namespace krel_test
