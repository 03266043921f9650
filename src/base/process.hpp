#pragma once
// Child processes for the whole core: a program started directly with an
// argument list (never through a shell), its output captured or inherited,
// both pipes drained together, and the child always reaped.

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"
#include "error/result.hpp"

namespace voxadeo {

enum class InputMode { Null, Inherit };
enum class OutputMode { Capture, Inherit, Null };

// Secrets this process may be given in its environment: a child never
// inherits them (FFmpeg has no use for the service's key). An explicit
// ProcessOptions::env is passed as it is.
inline constexpr std::array<std::string_view, 2> kWithheldVariables = {"VOXADEO_API_KEY",
                                                                       "VOXADEO_TRANSCRIPTION_API_KEY"};

// Whether an environment entry ("NAME=value") names a withheld variable.
[[nodiscard]] bool is_withheld_variable(std::string_view entry);

struct ProcessOptions {
  std::filesystem::path program;  // a name without "/" is looked up in PATH
  std::vector<std::string> args;
  InputMode stdin_mode = InputMode::Null;
  OutputMode stdout_mode = OutputMode::Capture;
  OutputMode stderr_mode = OutputMode::Capture;
  // Replaces the environment when set; inherited otherwise, without the
  // withheld variables.
  std::optional<std::vector<std::string>> env;
  std::filesystem::path working_dir;  // empty: the parent's
  // Starts the child in a process group of its own, so that Ctrl+C in the
  // terminal reaches only us and we decide how the child ends.
  bool own_process_group = false;
  // The child is sent SIGKILL when the thread that started it ends (Linux
  // ties the signal to that thread, not to the process), so a process the
  // child must not outlive starts it from a thread that lives as long.
  // This is what ends a server of ours when the application is killed.
  bool end_with_parent = false;
  // Set: standard output and error both go to this file (created 0600,
  // truncated), for a long-lived child whose last lines tell why it failed.
  std::filesystem::path output_file;
  // With a captured standard output: each whole line (without its "\n") is
  // handed over as it arrives, while the child runs, instead of being kept
  // in ProcessOutput::out. Called on the waiting thread.
  std::function<void(std::string_view line)> on_stdout_line;
  // With a captured standard error: each piece read, as it arrives (not cut
  // at line ends), while the child runs. Still kept in ProcessOutput::err.
  // Called on the waiting thread.
  std::function<void(std::string_view text)> on_stderr_text;
};

// How long a stopped child may take to end after SIGTERM before SIGKILL.
inline constexpr int kTerminateGraceMillis = 400;

struct ProcessOutput {
  std::optional<int> exit_code;  // set when the child exited
  std::optional<int> signal;     // set when a signal killed it
  std::string out;
  std::string err;

  [[nodiscard]] bool success() const { return exit_code == 0; }
};

class Process {
 public:
  // Fails with the system's message when the program cannot be started.
  [[nodiscard]] static Result<Process> spawn(const ProcessOptions& options);

  // spawn() then wait().
  [[nodiscard]] static Result<ProcessOutput> run(const ProcessOptions& options, std::stop_token stop = {});

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // A child that was never waited for is killed and reaped.
  ~Process();

  // Drains the captured pipes until both close, then reaps the child. A stop
  // request terminates the child (SIGTERM, then SIGKILL after a short grace)
  // and fails with "Process was cancelled".
  [[nodiscard]] Result<ProcessOutput> wait(std::stop_token stop = {});

  // Reads captured standard output up to and including the next newline
  // (without it); nothing when the pipe closed first. For peers that report
  // something on their first line, such as a port.
  [[nodiscard]] std::optional<std::string> read_stdout_line();

  void kill(int signal_number);
  // For a child started in its own process group: SIGTERM to the whole
  // group, SIGKILL to what is left after `grace_millis`; the child is reaped.
  void stop_group(int grace_millis);
  // Whether the child has ended (reaping it), without waiting; its status
  // is kept for exit_status().
  [[nodiscard]] bool has_exited();
  [[nodiscard]] const std::optional<int>& exit_status() const { return exit_status_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  Process(pid_t pid, UniqueFd out, UniqueFd err) : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
  // Hands whole lines of `out` to the line handler, keeping a partial last one.
  void deliver_lines(std::string& out);
  void abandon();
  // SIGTERM, a short grace, then SIGKILL; always reaps.
  void terminate();

  pid_t pid_ = -1;
  std::optional<int> exit_status_;  // raw waitpid() status, once reaped by has_exited()
  UniqueFd out_;
  UniqueFd err_;
  std::string pending_out_;  // read past a line by read_stdout_line
  std::function<void(std::string_view)> on_stdout_line_;
  std::function<void(std::string_view)> on_stderr_text_;
};

}  // namespace voxadeo
