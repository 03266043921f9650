#pragma once
// Runs build/bin/voxadeo-cli as a user would and reads its JSON Lines.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace voxadeo::testing {

struct CliRun {
  int exit_code = -1;
  std::string out;
  std::string err;
  std::vector<nlohmann::ordered_json> lines;  // stdout, one JSON value per line
};

// `env` entries ("NAME=value") are added to (or replace in) the inherited
// environment.
CliRun run_cli(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
               const std::string& stdin_text = "");

// The same with standard error on a terminal of its own (a pseudo-terminal),
// as a person at a terminal sees it: `err` holds what the terminal showed
// (line ends as the terminal writes them, "\r\n").
CliRun run_cli_on_terminal(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

}  // namespace voxadeo::testing
