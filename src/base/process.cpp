/*
 * Starts child processes and follows them until they are reaped. Process::spawn prepares pipes,
 * arguments and environment, then takes one of two routes: fork() with a ready ForkPlan when the
 * child must end with its parent, posix_spawn otherwise. The Process it returns owns the child's
 * pid and the read ends of the captured pipes; wait() drains those with poll() before it collects
 * the exit status. A positive pid_ stands for a child not yet reaped, so the paths that reap set
 * it to -1. The destructor and move assignment go through abandon(), which kills a child still
 * held.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace voxadeo {
namespace {

// Ties init and destroy of the C structure to a scope, so the early returns in spawn() release it
// too. Copying is deleted because two copies would destroy the same actions twice.
struct FileActions {
  posix_spawn_file_actions_t actions{};
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  std::array<int, 2> fds{};
  // Close-on-exec keeps both ends out of programs executed later. Otherwise an unrelated child
  // could hold a write end open, and the reader would wait for an end of file that does not come.
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return fail(std::strerror(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Records what the child is to do with descriptor `target`; nothing happens until posix_spawn
// carries the list out. `pipe` is read only for Capture, so it may be null in the other modes.
void route_output(FileActions& fa, OutputMode mode, int target, const Pipe* pipe) {
  switch (mode) {
    case OutputMode::Capture: posix_spawn_file_actions_adddup2(&fa.actions, pipe->write.get(), target); break;
    case OutputMode::Null: posix_spawn_file_actions_addopen(&fa.actions, target, "/dev/null", O_WRONLY, 0); break;
    case OutputMode::Inherit: break;
  }
}

// Blocks until the child ends, starting over when a signal interrupts the call. On failure the
// result is negative and errno still holds the reason, which wait() turns into its message.
pid_t wait_for(pid_t pid, int& status) {
  pid_t r = 0;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

// posix_spawn cannot ask for a parent-death signal, so such a child is
// started with fork(). Only async-signal-safe calls run between fork() and
// exec: everything is prepared beforehand.
struct ForkPlan {
  // Both arrays end with a null pointer and point into strings owned by spawn(); the child reads
  // them from its copy of the memory.
  char* const* argv;
  char* const* envp;
  const char* program;
  bool search_path;
  int stdin_fd;   // -1: leave as is
  int stdout_fd;  // -1: leave as is
  int stderr_fd;
  const char* working_dir;  // nullptr: the parent's
  bool own_group;
  // Taken before the fork, so that the child can compare it with getppid() and notice that it
  // already has another parent.
  pid_t parent;
  int exec_report_fd;  // close-on-exec: closed by a successful exec, else given errno
};

// Ends either in the new program or in _exit(127). Returning would run spawn()'s destructors and
// the caller's code in a second process; _exit also skips the exit handlers and unwritten stdio
// buffers copied from the parent.
[[noreturn]] void exec_child(const ForkPlan& plan) {
  // Makes the child leader of a group whose id is its own pid, the number that stop_group()
  // negates to reach the whole group.
  if (plan.own_group) ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent process may have died before the line above took effect. (The
  // forking thread cannot have: it waits for the exec.)
  if (::getppid() != plan.parent) ::_exit(127);
  // The signal mask survives an exec, so without this reset the program would start with whatever
  // the forking thread had blocked.
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  // The copies made by dup2() lack close-on-exec and stay open in the new program, while the
  // descriptors they came from close at the exec.
  if (plan.stdin_fd >= 0) ::dup2(plan.stdin_fd, STDIN_FILENO);
  if (plan.stdout_fd >= 0) ::dup2(plan.stdout_fd, STDOUT_FILENO);
  if (plan.stderr_fd >= 0) ::dup2(plan.stderr_fd, STDERR_FILENO);
  // The directory changes before the exec, so a relative program path that contains a "/" is
  // resolved from working_dir.
  if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) ::_exit(127);
  if (plan.search_path) {
    ::execvpe(plan.program, plan.argv, plan.envp);
  } else {
    ::execve(plan.program, plan.argv, plan.envp);
  }
  // Reached only when the exec failed. errno is saved before another call can change it, and a
  // write this small to a pipe is atomic, so the parent does not see half a number.
  const int error = errno;
  [[maybe_unused]] const auto written = ::write(plan.exec_report_fd, &error, sizeof error);
  ::_exit(127);
}

// The mode 0600 counts only when O_CREAT makes the file; one that exists keeps its permissions.
// The path goes into the message so that a failure names the file.
Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) return fail(path.string() + ": " + std::strerror(errno));
  return UniqueFd(fd);
}

}  // namespace

// Compares the whole name before the first "=": "VOXADEO_API_KEY=x" matches, "VOXADEO_API_KEY_2=x"
// does not. Without "=", find() gives npos and the whole entry is taken as the name.
bool is_withheld_variable(std::string_view entry) {
  const auto eq = entry.find('=');
  const std::string_view name = entry.substr(0, eq);
  return std::ranges::find(kWithheldVariables, name) != kWithheldVariables.end();
}

Result<Process> Process::spawn(const ProcessOptions& options) {
  // Both live until spawn() returns, which closes the parent's write ends. wait() depends on that:
  // a write end left open here would keep the pipe from reporting end of file.
  std::optional<Pipe> out_pipe, err_pipe;
  if (options.stdout_mode == OutputMode::Capture) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    out_pipe = std::move(*p);
  }
  if (options.stderr_mode == OutputMode::Capture) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    err_pipe = std::move(*p);
  }

  // The child performs these actions in the order they are added. The fork() route makes the same
  // choices through ForkPlan instead, so a change to the redirections concerns both places.
  FileActions fa;
  if (options.stdin_mode == InputMode::Null) {
    posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  route_output(fa, options.stdout_mode, STDOUT_FILENO, out_pipe ? &*out_pipe : nullptr);
  route_output(fa, options.stderr_mode, STDERR_FILENO, err_pipe ? &*err_pipe : nullptr);
  if (!options.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&fa.actions, options.working_dir.c_str());
  }

  const std::string program = options.program.string();
  // argv[0] is the program as given: "ls" with the argument "-l" becomes "ls", "-l", nullptr.
  std::vector<std::string> argv_storage;
  argv_storage.reserve(options.args.size() + 1);
  argv_storage.push_back(program);
  argv_storage.insert(argv_storage.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  argv.reserve(argv_storage.size() + 1);
  // Pointers are taken only once the string vector is complete, since a later reallocation would
  // move the strings and leave them dangling.
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  // A set but empty vector is kept as such and gives the child no variables at all; only an unset
  // one copies ours.
  if (options.env) {
    env_storage = *options.env;
  } else {
    for (char** e = environ; *e != nullptr; ++e) {
      if (!is_withheld_variable(*e)) env_storage.emplace_back(*e);
    }
  }
  std::vector<char*> envp;
  envp.reserve(env_storage.size() + 1);
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  char** env = envp.data();

  if (options.end_with_parent) {
    // Every descriptor is opened before the fork: the child then needs only dup2(), and a failure
    // can still be returned as a Result.
    auto null_in = open_fd("/dev/null", O_RDONLY);
    if (!null_in) return std::unexpected(null_in.error());
    std::optional<UniqueFd> log;
    if (!options.output_file.empty()) {
      auto opened = open_fd(options.output_file, O_WRONLY | O_CREAT | O_TRUNC);
      if (!opened) return std::unexpected(opened.error());
      log = std::move(*opened);
    }
    auto null_out = open_fd("/dev/null", O_WRONLY);
    if (!null_out) return std::unexpected(null_out.error());
    auto report = make_pipe();
    if (!report) return std::unexpected(report.error());
    // Chooses the descriptor to copy onto an output stream, -1 meaning inherited. The log file
    // wins over the mode. Both streams then get the same open file and share its offset, so they
    // do not overwrite each other.
    const auto target = [&](OutputMode mode, const std::optional<Pipe>& pipe) {
      if (log) return log->get();
      switch (mode) {
        case OutputMode::Capture: return pipe->write.get();
        case OutputMode::Null: return null_out->get();
        case OutputMode::Inherit: return -1;
      }
      return -1;
    };
    const ForkPlan plan{
        .argv = argv.data(),
        .envp = env,
        .program = program.c_str(),
        .search_path = program.find('/') == std::string::npos,
        .stdin_fd = options.stdin_mode == InputMode::Null ? null_in->get() : -1,
        .stdout_fd = target(options.stdout_mode, out_pipe),
        .stderr_fd = target(options.stderr_mode, err_pipe),
        .working_dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str(),
        .own_group = options.own_process_group,
        .parent = ::getpid(),
        .exec_report_fd = report->write.get(),
    };
    // The parent-death signal belongs to the thread that forks: if that
    // thread ended before the child set it, the child would outlive it. So
    // this thread waits for the exec, which also tells a failed one apart.
    const pid_t pid = ::fork();
    if (pid < 0) return fail(std::strerror(errno));
    if (pid == 0) exec_child(plan);
    // The parent's own write end has to close first. While it is open, the read below cannot see
    // end of file and would block after a successful exec.
    report->write.reset();
    int exec_error = 0;
    ssize_t got = 0;
    do {
      got = ::read(report->read.get(), &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    // A whole int is the errno of a failed exec, such as ENOENT for a program that does not exist.
    // That child is reaped here because no Process will own it. After a successful exec the read
    // gives 0 instead.
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
      int status = 0;
      wait_for(pid, status);
      return fail(std::strerror(exec_error));
    }
    // The child joined its own group before its exec, which this thread waited for.
    Process child(pid, out_pipe ? std::move(out_pipe->read) : UniqueFd{},
                  err_pipe ? std::move(err_pipe->read) : UniqueFd{});
    // The handlers are copied, so `options` need not outlive the child.
    child.on_stdout_line_ = options.on_stdout_line;
    child.on_stderr_text_ = options.on_stderr_text;
    return child;
  }

  // The child starts with default signal dispositions and an empty mask, so
  // a caller that ignores SIGPIPE does not pass that on.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty_mask, defaults;
  sigemptyset(&empty_mask);
  sigemptyset(&defaults);
  // An exec resets caught signals to their default but leaves ignored ones ignored, which is why
  // SIGPIPE has to be named.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // An attribute counts only when its flag is set. Group 0 asks for a new group named after the
  // child's pid, like setpgid(0, 0) on the other route.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_process_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  const bool search_path = program.find('/') == std::string::npos;
  // These functions return the error number instead of setting errno, hence strerror(rc) below.
  const int rc = search_path ? ::posix_spawnp(&pid, program.c_str(), &fa.actions, &attr, argv.data(), env)
                             : ::posix_spawn(&pid, program.c_str(), &fa.actions, &attr, argv.data(), env);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(std::strerror(rc));

  Process child(pid, out_pipe ? std::move(out_pipe->read) : UniqueFd{},
                err_pipe ? std::move(err_pipe->read) : UniqueFd{});
  child.on_stdout_line_ = options.on_stdout_line;
  child.on_stderr_text_ = options.on_stderr_text;
  return child;
}

// "ab\ncd\nef" hands over "ab" and "cd" and leaves "ef" for the next read to complete. The views
// point into `out`, which is erased once at the end, so a handler must copy what it wants to keep.
void Process::deliver_lines(std::string& out) {
  std::size_t from = 0;
  for (auto nl = out.find('\n'); nl != std::string::npos; nl = out.find('\n', from)) {
    on_stdout_line_(std::string_view(out).substr(from, nl - from));
    from = nl + 1;
  }
  out.erase(0, from);
}

// When wait() fails early, the destructor of `child` kills and reaps what is left.
Result<ProcessOutput> Process::run(const ProcessOptions& options, std::stop_token stop) {
  auto child = spawn(options);
  if (!child) return std::unexpected(child.error());
  return child->wait(stop);
}

// exchange() leaves the source with pid -1, so its destructor has no child to kill.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exit_status_(other.exit_status_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      pending_out_(std::move(other.pending_out_)),
      on_stdout_line_(std::move(other.on_stdout_line_)),
      on_stderr_text_(std::move(other.on_stderr_text_)) {}

// The child held so far is ended before its pid is overwritten, or nothing could reap it.
// Self-assignment is left out because it would kill the child being kept.
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    abandon();
    pid_ = std::exchange(other.pid_, -1);
    exit_status_ = other.exit_status_;
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    pending_out_ = std::move(other.pending_out_);
    on_stdout_line_ = std::move(other.on_stdout_line_);
    on_stderr_text_ = std::move(other.on_stderr_text_);
  }
  return *this;
}

Process::~Process() { abandon(); }

// SIGKILL cannot be caught or ignored, so the blocking wait can follow directly. The test for a
// positive pid matters: kill() with -1 would signal every process we are allowed to signal.
void Process::abandon() {
  out_.reset();
  err_.reset();
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    wait_for(pid_, status);
    pid_ = -1;
  }
}

void Process::terminate() {
  // Closing the read ends first releases a child that is blocked writing into a full pipe, so it
  // can react to SIGTERM.
  out_.reset();
  err_.reset();
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // One look every 10 ms: a grace of 400 gives at most 40 before abandon() sends SIGKILL. An error
  // other than EINTR means that there is no child left to collect.
  for (int waited = 0; waited < kTerminateGraceMillis; waited += 10) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      pid_ = -1;
      return;
    }
    ::usleep(10'000);
  }
  abandon();
}

// Only sends the signal. The child still has to be reaped by one of the other methods.
void Process::kill(int signal_number) {
  if (pid_ > 0) ::kill(pid_, signal_number);
}

bool Process::has_exited() {
  if (pid_ <= 0) return true;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // The system hands out a status only once, so it is stored before the pid is given up.
    exit_status_ = status;
    pid_ = -1;
    return true;
  }
  // waitpid() gives 0 while the child runs, which makes this false. An error other than EINTR
  // counts as ended.
  return r < 0 && errno != EINTR;
}

void Process::stop_group(int grace_millis) {
  out_.reset();
  err_.reset();
  if (pid_ <= 0) return;
  // Copied because has_exited() sets pid_ to -1 once it reaps the leader, while the second signal
  // still needs the group's id. With a grace of 0 the loop is skipped and SIGKILL follows at once.
  const pid_t group = pid_;
  ::kill(-group, SIGTERM);
  for (int waited = 0; waited < grace_millis && !has_exited(); waited += 10) ::usleep(10'000);
  // Whatever the leader started is ended too, even once the leader is gone.
  ::kill(-group, SIGKILL);
  abandon();
}

// One read may bring more than a line: "8080\nready" returns "8080" and keeps "ready" for the next
// call or for wait(). Blocks until a newline or the end of the pipe; an unfinished last line is
// not returned but stays in pending_out_.
std::optional<std::string> Process::read_stdout_line() {
  for (;;) {
    if (auto nl = pending_out_.find('\n'); nl != std::string::npos) {
      std::string line = pending_out_.substr(0, nl);
      pending_out_.erase(0, nl + 1);
      return line;
    }
    if (!out_.valid()) return std::nullopt;
    std::array<char, 4096> buf{};
    const ssize_t n = ::read(out_.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending_out_.append(buf.data(), static_cast<std::size_t>(n));
  }
}

Result<ProcessOutput> Process::wait(std::stop_token stop) {
  ProcessOutput result;
  // Text read beyond a line by read_stdout_line() comes first in the output. The clear() is needed
  // because a moved-from string has no guaranteed content.
  result.out = std::move(pending_out_);
  pending_out_.clear();

  // A stop request writes to this pipe, so the polls below wake at once
  // instead of at their next time-out.
  std::optional<Pipe> wake;
  if (stop.stop_possible()) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    ::fcntl(p->write.get(), F_SETFL, O_NONBLOCK);
    wake = std::move(*p);
  }
  // Runs on the thread that requests the stop, or right here if that came earlier. The byte is
  // never read back, so the wake pipe stays readable and later polls return at once too. Declared
  // after `wake`, the callback is unregistered before the pipe closes.
  std::stop_callback on_stop(stop, [&wake] {
    if (wake) (void)!::write(wake->write.get(), "", 1);
  });
  const auto cancelled = [&]() -> Result<ProcessOutput> {
    terminate();
    return fail("Process was cancelled");
  };

  std::array<char, 65536> buf{};
  // Reading one pipe to its end before the other could deadlock: the child blocks as soon as the
  // unread pipe is full.
  while (out_.valid() || err_.valid()) {
    if (stop.stop_requested()) return cancelled();
    std::array<pollfd, 3> fds{};
    // Open descriptors are packed at the front, so an index does not tell which stream it is; the
    // loop below compares descriptors instead.
    nfds_t n = 0;
    if (out_.valid()) fds[n++] = {out_.get(), POLLIN, 0};
    if (err_.valid()) fds[n++] = {err_.get(), POLLIN, 0};
    if (wake) fds[n++] = {wake->read.get(), POLLIN, 0};
    const int ready = ::poll(fds.data(), n, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      // A closed pipe may report POLLHUP without POLLIN, so any event leads to a read, which then
      // finds the end of file.
      if (fds[i].revents == 0) continue;
      if (wake && fds[i].fd == wake->read.get()) continue;
      const bool is_out = out_.valid() && fds[i].fd == out_.get();
      const ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
      if (got < 0 && errno == EINTR) continue;
      // End of file comes only when every copy of the write end is closed, including those held by
      // processes the child started. A read error closes the stream as well, so the outer loop can
      // end.
      if (got <= 0) {
        (is_out ? out_ : err_).reset();
        continue;
      }
      (is_out ? result.out : result.err).append(buf.data(), static_cast<std::size_t>(got));
      if (is_out && on_stdout_line_) deliver_lines(result.out);
      if (!is_out && on_stderr_text_) on_stderr_text_(std::string_view(buf.data(), static_cast<std::size_t>(got)));
    }
  }
  // With a handler, text left at the end, such as a last line without a newline, is handed over
  // too and `out` is returned empty.
  if (on_stdout_line_ && !result.out.empty()) {
    on_stdout_line_(result.out);
    result.out.clear();
  }
  if (stop.stop_requested()) return cancelled();

  // Output was inherited or both pipes closed: the child is ending (or has
  // closed its pipes and goes on; then we wait for it as well).
  if (wake) {
    // A blocking waitpid() would not notice the wake pipe, so the child is checked without
    // blocking and poll() serves as a sleep that a stop can cut short. Without a stop token the
    // plain wait further down is enough.
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
        return result;
      }
      if (r < 0 && errno != EINTR) {
        pid_ = -1;
        return fail(std::strerror(errno));
      }
      if (stop.stop_requested()) return cancelled();
      // Child exits are checked every 20 ms; a stop request wakes this at once.
      pollfd fd{wake->read.get(), POLLIN, 0};
      ::poll(&fd, 1, 20);
    }
  }
  int status = 0;
  if (wait_for(pid_, status) < 0) {
    pid_ = -1;
    return fail(std::strerror(errno));
  }
  pid_ = -1;
  // A child killed by SIGKILL sets `signal` to 9 and leaves exit_code empty, so success() is
  // false.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace voxadeo
