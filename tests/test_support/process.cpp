/*
 * Starts child processes with fork and exec, their outputs going to files, so that the parent can
 * read what was written while the child runs or after its end. Both ways of running a child go
 * through spawn: RunProcess waits and tidies up in one call, while BackgroundProcess keeps the pid
 * and reads the files afresh at each question. Both wait with waitUntil, which reaps a child that
 * has exited, so a pid whose status it has given must not be signalled or waited for again.
 */
#include "test_support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace glimra {
namespace {

std::string readWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

// Starts the child with its outputs redirected to the given files; returns its pid or -1.
pid_t spawn(const std::vector<std::string>& arguments, const std::string& working_directory,
            const std::string& stdout_path, const std::string& stderr_path) {
  // Built before the fork, since allocating in the child is not async-signal-safe. The pointers
  // borrow from `arguments`, which must live until the exec.
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // In the child: only async-signal-safe calls until exec.
  int null_input = ::open("/dev/null", O_RDONLY);
  // The outputs are opened before the chdir, so relative paths to them count from the parent's
  // directory, while a relative arguments[0] counts from `working_directory`; execv does not
  // search PATH.
  int out = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (null_input < 0 || out < 0 || err < 0 || ::chdir(working_directory.c_str()) != 0) _exit(127);
  ::dup2(null_input, STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  ::execv(argv[0], argv.data());
  // Reached only when execv fails. _exit, unlike exit, neither flushes the stdio buffers copied
  // from the parent nor runs its exit handlers.
  _exit(127);
}

// An exit with 3 gives 3, and a death by SIGKILL, signal 9, gives 128 + 9 = 137.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Polls for the child's exit until `deadline`; returns the decoded status or -1.
int waitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    int status = 0;
    // Asked before the deadline is looked at, so a timeout of zero still notices a child that has
    // already exited.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return decodeStatus(status);
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string uniqueOutputPrefix(const std::string& directory) {
  static int counter = 0;
  return directory + "/.process-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

ProcessOutput RunProcess(const std::vector<std::string>& arguments,
                         const std::string& working_directory, std::chrono::seconds timeout) {
  char pattern[] = "/tmp/glimra-process-XXXXXX";
  std::string scratch = ::mkdtemp(pattern) ? pattern : "/tmp";
  std::string prefix = uniqueOutputPrefix(scratch);
  ProcessOutput output;
  pid_t pid = spawn(arguments, working_directory, prefix + ".out", prefix + ".err");
  if (pid < 0) return output;
  output.ExitStatus = waitUntil(pid, std::chrono::steady_clock::now() + timeout);
  if (output.ExitStatus == -1) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  output.Stdout = readWholeFile(prefix + ".out");
  output.Stderr = readWholeFile(prefix + ".err");
  ::unlink((prefix + ".out").c_str());
  ::unlink((prefix + ".err").c_str());
  ::rmdir(scratch.c_str());
  return output;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& arguments,
                                     const std::string& working_directory,
                                     const std::string& output_directory) {
  std::string prefix = uniqueOutputPrefix(output_directory);
  stdout_path_ = prefix + ".out";
  stderr_path_ = prefix + ".err";
  pid_ = spawn(arguments, working_directory, stdout_path_, stderr_path_);
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string BackgroundProcess::Stdout() const { return readWholeFile(stdout_path_); }
std::string BackgroundProcess::Stderr() const { return readWholeFile(stderr_path_); }

bool BackgroundProcess::WaitForStderr(const std::string& text,
                                      std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Stderr().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int BackgroundProcess::WaitForExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  int status = waitUntil(pid_, std::chrono::steady_clock::now() + timeout);
  // The child is reaped and its pid may go to another process; -1 keeps the destructor from
  // killing that one, and makes later calls return -1.
  if (status != -1) pid_ = -1;
  return status;
}

}  // namespace glimra
