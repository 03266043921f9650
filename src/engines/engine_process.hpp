#pragma once
// One engine: a server program of ours started on a loopback port, in a
// process group of its own that ends with the application, and the wait
// until it answers.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "error/result.hpp"

namespace voxadeo::engines {

struct EngineCommand {
  std::string name;  // French, as errors name it: "le moteur de transcription"
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;
  std::filesystem::path log_file;
  std::string health_url;  // 200 once the model is loaded
};

// A started engine; ended (its whole group) when the object goes away.
class Engine {
 public:
  [[nodiscard]] static Result<Engine> start(const EngineCommand& command);

  Engine(Engine&&) noexcept = default;
  Engine& operator=(Engine&&) noexcept = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Whether the health route answered 200; a failure when the engine has
  // ended, naming it with its last lines of output.
  [[nodiscard]] Result<bool> ready();
  // Whether the process is still there.
  [[nodiscard]] bool alive();
  // The failure of an engine that did not answer within `limit`.
  [[nodiscard]] std::string too_slow(std::chrono::seconds limit) const;
  [[nodiscard]] pid_t pid() const { return process_.pid(); }
  [[nodiscard]] const std::string& name() const { return command_.name; }
  void stop();

 private:
  Engine(EngineCommand command, Process process) : command_(std::move(command)), process_(std::move(process)) {}
  [[nodiscard]] std::string last_lines() const;

  EngineCommand command_;
  Process process_;
};

// A port on 127.0.0.1 that nothing listens on at the moment of asking.
[[nodiscard]] Result<int> free_loopback_port();

// The HTTP status of a GET on a loopback address (0 when nothing answers),
// never through a proxy.
[[nodiscard]] long loopback_get_status(const std::string& url, std::chrono::milliseconds limit);

}  // namespace voxadeo::engines
