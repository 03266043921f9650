/*
 * Runs a server program as a child process and finds out over HTTP when it can serve.
 * Engine::start spawns it with a log file; the caller then polls ready(), which looks for an early
 * exit before it asks the health URL. When the engine dies or takes too long, the error text ends
 * with the tail of that log. Destroying the Engine stops its process group.
 */
#include "engines/engine_process.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <curl/curl.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>

#include "base/unique_fd.hpp"

namespace voxadeo::engines {
namespace {

// An engine has loaded its model well within this after it was asked to
// end; then SIGKILL.
constexpr int kStopGraceMillis = 2000;
constexpr std::size_t kLastLines = 12;

// Claims the whole body as consumed: libcurl takes any other count for a write error, and without
// a callback it would print the body to stdout.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// Decodes a wait status: a normal exit with code 1 gives " (code 1)", a death by signal gives the
// signal's name, and no status gives an empty string.
std::string exit_words(const std::optional<int>& status) {
  if (!status) return "";
  if (WIFEXITED(*status)) return " (code " + std::to_string(WEXITSTATUS(*status)) + ")";
  if (WIFSIGNALED(*status)) return std::string(" (signal ") + ::strsignal(WTERMSIG(*status)) + ")";
  return "";
}

}  // namespace

Result<Engine> Engine::start(const EngineCommand& command) {
  ProcessOptions options{
      .program = command.program,
      .args = command.args,
      .stdout_mode = OutputMode::Null,
      .stderr_mode = OutputMode::Null,
      .working_dir = command.working_dir,
      .own_process_group = true,
      .end_with_parent = true,
      .output_file = command.log_file,
  };
  auto process = Process::spawn(options);
  if (!process) {
    return fail("Impossible de démarrer " + command.name + " (" + command.program.string() +
                ") : " + process.error().message);
  }
  return Engine(command, std::move(*process));
}

Engine::~Engine() { stop(); }

void Engine::stop() { process_.stop_group(kStopGraceMillis); }

bool Engine::alive() { return !process_.has_exited(); }

Result<bool> Engine::ready() {
  // Checked first, so a dead engine is a failure at once instead of "not ready" until the caller's
  // limit.
  if (process_.has_exited()) {
    return fail("Échec du démarrage : " + command_.name + " s'est arrêté" + exit_words(process_.exit_status()) + "." +
                last_lines());
  }
  // Any other status, or no answer, is false rather than an error: the caller is expected to ask
  // again.
  return loopback_get_status(command_.health_url, std::chrono::milliseconds(1000)) == 200;
}

std::string Engine::too_slow(std::chrono::seconds limit) const {
  return "Échec du démarrage : " + command_.name + " n'a pas répondu en " + std::to_string(limit.count()) + " s." +
         last_lines();
}

std::string Engine::last_lines() const {
  std::ifstream file(command_.log_file);
  std::deque<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    if (line.empty()) continue;
    lines.push_back(std::move(line));
    // Keeps a sliding tail: the 13th non-empty line pushes out the first. A log that cannot be
    // opened yields no lines and so an empty string.
    if (lines.size() > kLastLines) lines.pop_front();
  }
  if (lines.empty()) return "";
  std::string out = " Dernières lignes :";
  for (const auto& line : lines) out += "\n" + line;
  return out;
}

Result<int> free_loopback_port() {
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return fail(std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname below reads back its choice.
  address.sin_port = 0;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fail(std::strerror(errno));
  }
  socklen_t length = sizeof address;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(std::strerror(errno));
  }
  return static_cast<int>(ntohs(address.sin_port));
}

long loopback_get_status(const std::string& url, std::chrono::milliseconds limit) {
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return 0;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Overrides the proxy environment variables, which libcurl otherwise honours.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a threaded
  // program.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, discard);
  if (curl_easy_perform(curl.get()) != CURLE_OK) return 0;
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace voxadeo::engines
