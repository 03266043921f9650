#include "support/standin.hpp"

#include <chrono>

#include "kairo/http_client.hpp"

namespace voxadeo::testing {
namespace {

using Json = nlohmann::ordered_json;

std::string control_url(int port, const char* path) {
  return "http://127.0.0.1:" + std::to_string(port) + "/control/" + path;
}

Status expect_ok(const ServiceResult<kairo::HttpResponse>& response) {
  if (!response) return fail(response.error().text());
  if (response->status != 200)
    return fail("stand-in answered " + std::to_string(response->status) + ": " + response->body);
  return {};
}

}  // namespace

std::string standin_program() { return std::string(VOXADEO_BINARY_DIR) + "/bin/kairo-standin"; }

Standin::Standin(Process process, int port, std::shared_ptr<kairo::HttpClient> http)
    : process_(std::move(process)), port_(port), http_(std::move(http)) {}

Result<Standin> Standin::start(std::vector<std::string> args) {
  auto process = Process::spawn(
      ProcessOptions{.program = standin_program(), .args = std::move(args), .stderr_mode = OutputMode::Inherit});
  if (!process) return std::unexpected(process.error());
  const auto line = process->read_stdout_line();
  if (!line) return fail("kairo-standin ended before reporting its port");
  // The false turns parse exceptions off, so bad text gives a discarded value. That is tested
  // before the port is looked up, and the failure can quote the line.
  const Json first = Json::parse(*line, nullptr, false);
  if (first.is_discarded() || !first.contains("port")) return fail("kairo-standin said: " + *line);
  auto http = kairo::HttpClient::create(std::chrono::seconds(60));
  if (!http) return fail(http.error().text());
  return Standin(std::move(*process), first["port"].get<int>(), std::move(*http));
}

std::string Standin::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

Status Standin::script(const Json& script) const {
  return expect_ok(http_->post_json(control_url(port_, "script"), "Bearer control", script.dump()));
}

Status Standin::reset() const {
  return expect_ok(http_->post_json(control_url(port_, "reset"), "Bearer control", "{}"));
}

Result<Json> Standin::log() const {
  auto response = http_->get(control_url(port_, "log"), "Bearer control");
  // Must come before response->body is read: a failed request holds no response to look into.
  if (auto ok = expect_ok(response); !ok) return std::unexpected(ok.error());
  Json parsed = Json::parse(response->body, nullptr, false);
  if (parsed.is_discarded()) return fail("stand-in log is not JSON");
  return parsed;
}

}  // namespace voxadeo::testing
