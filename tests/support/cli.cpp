#include "support/cli.hpp"

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <map>
#include <sstream>

#include "base/process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace voxadeo::testing {

namespace {

std::vector<std::string> merged_environment(const std::vector<std::string>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    vars[entry.substr(0, eq)] = entry;
  }
  for (const auto& entry : env) vars[entry.substr(0, entry.find('='))] = entry;
  std::vector<std::string> merged;
  for (auto& [name, entry] : vars) merged.push_back(entry);
  return merged;
}

void split_json_lines(CliRun& run) {
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) run.lines.push_back(nlohmann::ordered_json::parse(line, nullptr, false));
  }
}

}  // namespace

CliRun run_cli_on_terminal(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  CliRun run;
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    run.err = "openpty failed";
    return run;
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  TempDir dir;
  const auto out_file = dir / "stdout";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, slave, STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, slave);
  std::vector<std::string> argv_storage{VOXADEO_CLI_PATH};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage = merged_environment(env);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, VOXADEO_CLI_PATH, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);
  if (rc != 0) {
    ::close(master);
    run.err = "cannot start voxadeo-cli";
    return run;
  }
  // The terminal reports the end (EIO) once no process holds it any more.
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got > 0) {
      run.err.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = read_file(out_file);
  split_json_lines(run);
  return run;
}

CliRun run_cli(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& stdin_text) {
  std::vector<std::string> merged = merged_environment(env);

  ProcessOptions options{.program = VOXADEO_CLI_PATH, .args = args, .env = merged};
  // Standard input comes from a file so that the child never waits on us.
  TempDir dir;
  std::vector<std::string> wrapped;
  if (!stdin_text.empty()) {
    write_file(dir / "stdin", stdin_text);
    options.program = "/bin/sh";
    options.args = {"-c", "exec \"$0\" \"$@\" < \"$VOXADEO_TEST_STDIN\"", VOXADEO_CLI_PATH};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env->push_back("VOXADEO_TEST_STDIN=" + (dir / "stdin").string());
  }
  CliRun run;
  auto result = Process::run(options);
  if (!result) {
    run.err = result.error().message;
    return run;
  }
  run.exit_code = result->exit_code.value_or(-1);
  run.out = result->out;
  run.err = result->err;
  split_json_lines(run);
  return run;
}

}  // namespace voxadeo::testing
