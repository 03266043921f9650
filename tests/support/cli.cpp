/*
 * Runs the command-line program as a child process and collects its exit code, both output streams
 * and the JSON values on standard output. The child gets this process's environment with the
 * caller's entries laid over it. Text for standard input goes through a temporary file and a
 * shell; without any, the program is started directly.
 */
#include "support/cli.hpp"

#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "base/process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace voxadeo::testing {

CliRun run_cli(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& stdin_text) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    vars[entry.substr(0, eq)] = entry;
  }
  for (const auto& entry : env) vars[entry.substr(0, entry.find('='))] = entry;
  std::vector<std::string> merged;
  for (auto& [name, entry] : vars) merged.push_back(entry);

  ProcessOptions options{.program = VOXADEO_CLI_PATH, .args = args, .env = merged};
  // Standard input comes from a file so that the child never waits on us.
  TempDir dir;
  std::vector<std::string> wrapped;
  if (!stdin_text.empty()) {
    write_file(dir / "stdin", stdin_text);
    options.program = "/bin/sh";
    // The word after the script becomes $0, here the program, and the rest become "$@", so the
    // arguments need no quoting. exec replaces the shell, so the exit code is the program's own.
    options.args = {"-c", "exec \"$0\" \"$@\" < \"$VOXADEO_TEST_STDIN\"", VOXADEO_CLI_PATH};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env->push_back("VOXADEO_TEST_STDIN=" + (dir / "stdin").string());
  }
  CliRun run;
  auto result = Process::run(options);
  if (!result) {
    // exit_code keeps its initial -1 here.
    run.err = result.error().message;
    return run;
  }
  run.exit_code = result->exit_code.value_or(-1);
  run.out = result->out;
  run.err = result->err;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    // With exceptions off, a line that isn't JSON becomes a discarded value and keeps its place in
    // lines.
    if (!line.empty()) run.lines.push_back(nlohmann::ordered_json::parse(line, nullptr, false));
  }
  return run;
}

}  // namespace voxadeo::testing
