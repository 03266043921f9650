#pragma once
// The loopback stand-in for the remote service (build/bin/kairo-standin), as a
// test owns it: started on an ephemeral port, scripted and read over its
// control endpoints, killed when the object goes away.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "error/result.hpp"

namespace voxadeo::kairo {
class HttpClient;
}

namespace voxadeo::testing {

class Standin {
 public:
  // `args` go to the program (--api-key KEY, --segments JSON, --script JSON).
  [[nodiscard]] static Result<Standin> start(std::vector<std::string> args = {});

  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:PORT/v1"
  [[nodiscard]] std::string base_url() const;

  // Replaces the script (POST /control/script); see tests/standin/README.md.
  [[nodiscard]] Status script(const nlohmann::ordered_json& script) const;
  // Clears the script and the record.
  [[nodiscard]] Status reset() const;
  // GET /control/log: {"requests": [...], "peak_concurrency", "in_flight", "connections"}.
  [[nodiscard]] Result<nlohmann::ordered_json> log() const;

 private:
  Standin(Process process, int port, std::shared_ptr<kairo::HttpClient> http);

  Process process_;
  int port_ = 0;
  std::shared_ptr<kairo::HttpClient> http_;
};

// Path of the stand-in program in the build tree.
[[nodiscard]] std::string standin_program();

}  // namespace voxadeo::testing
