#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace glimra {

// The path of the glimra binary under test.
inline const char* GlimraBinary() { return GLIMRA_BINARY; }

// What a finished child process left behind.
struct ProcessOutput {
  int ExitStatus = -1;  // The exit status, or 128 + signal number when killed by a signal.
  std::string Stdout;
  std::string Stderr;
};

// Runs `arguments` (arguments[0] is the program) in `working_directory` with no standard input,
// waits for it and returns its exit status and both outputs. A child still running after `timeout`
// is killed.
ProcessOutput RunProcess(const std::vector<std::string>& arguments,
                         const std::string& working_directory,
                         std::chrono::seconds timeout = std::chrono::seconds(60));

// A child process that runs in the background, its outputs going to files in a directory, killed
// and reaped when the object goes out of scope.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& arguments, const std::string& working_directory,
                    const std::string& output_directory);
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  ~BackgroundProcess();

  // What the child has written so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits up to `timeout` until the child's standard error holds `text`; true when it does.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;

  // Waits up to `timeout` for the child to exit on its own; returns its status, or -1.
  int WaitForExit(std::chrono::milliseconds timeout);

  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string stdout_path_;
  std::string stderr_path_;
};

}  // namespace glimra
