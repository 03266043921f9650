/*
 * Finds the prepared server binaries and models through a script, launches a server on a free
 * loopback port and waits until its health address answers. The paths from real_server_files feed
 * start_speech_server and start_chat_server, which differ in program and arguments and both go
 * through RealServer::start. That function makes up to three attempts, each on a freshly chosen
 * port. Errors come back as a Result, with the end of the server's log in the text when the last
 * attempt fails too.
 */
#include "real_servers/real_servers.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "kairo/http_client.hpp"

namespace voxadeo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A port nobody listens on right now; the server binds it a moment later (a
// start that loses the race is retried on another port).
Result<int> free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return fail("socket() failed");
  // Value-initialising leaves sin_port at 0, which asks the kernel to pick an unused port;
  // getsockname then reads back the one it chose.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The outcome is kept in a bool so that the socket is closed on failure as well, and the port is
  // released for the server to bind.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  if (!ok) return fail("no free loopback port");
  return ntohs(address.sin_port);
}

// A child that ended but is not reaped yet is a zombie.
bool has_ended(pid_t pid) {
  // On Linux this file reads like `123 (name) S ...`. The name may itself hold spaces and
  // parentheses, so the search takes the last `)`; the state letter sits two characters after it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = content.rfind(')');
  // A process that is already gone has no stat file, so the content is empty and it counts as
  // ended. The size check must come before the index.
  return close == std::string::npos || close + 2 >= content.size() || content[close + 2] == 'Z';
}

std::string last_lines(const fs::path& log, std::size_t count) {
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string out;
  // With 40 lines and a count of 15 this starts at index 25. The comparison keeps the unsigned
  // subtraction from wrapping when the log is shorter than count.
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
    out += lines[i] + '\n';
  }
  return out;
}

}  // namespace

Result<RealServerFiles> real_server_files() {
  const fs::path script = fs::path(VOXADEO_SOURCE_DIR) / "scripts" / "real-servers.sh";
  auto run = Process::run({.program = script, .args = {"env"}});
  if (!run) return fail("cannot run " + script.string() + ": " + run.error().message);
  if (!run->success()) return fail(run->err);
  RealServerFiles files;
  std::istringstream lines(run->out);
  for (std::string line; std::getline(lines, line);) {
    // Splitting at the first `=` keeps a path that contains one whole.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    const fs::path value = line.substr(eq + 1);
    if (name == "WHISPER_SERVER") files.whisper_server = value;
    if (name == "LLAMA_SERVER") files.llama_server = value;
    if (name == "SPEECH_MODEL") files.speech_model = value;
    if (name == "CHAT_MODEL") files.chat_model = value;
  }
  // Names not known above are skipped, so a renamed variable shows up here as an empty path.
  if (files.whisper_server.empty() || files.llama_server.empty() || files.speech_model.empty() ||
      files.chat_model.empty()) {
    return fail("real-servers.sh env said: " + run->out);
  }
  return files;
}

Result<RealServer> RealServer::start(const fs::path& program, std::vector<std::string> args, const fs::path& log) {
  auto http = kairo::HttpClient::create(2s);
  if (!http) return fail(http.error().text());
  std::string failure;
  // A server that ends or stays unready is tried again, while a failure to get a port or to spawn
  // returns at once. Each attempt has its own 60 s deadline, so three silent servers take about
  // three minutes.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto port = free_loopback_port();
    if (!port) return std::unexpected(port.error());
    // The shell only sends the server's chatter to the log, then becomes it.
    std::vector<std::string> argv = {"-c", "log=$1; shift; exec \"$@\" >\"$log\" 2>&1", "sh", log.string(),
                                     program.string()};
    // For the shell, `sh` is $0 and the log path is $1; after the shift, "$@" is the program
    // followed by everything appended here.
    argv.insert(argv.end(), args.begin(), args.end());
    for (const char* arg : {"--host", "127.0.0.1", "--port"}) argv.emplace_back(arg);
    argv.push_back(std::to_string(*port));
    // exec keeps the process id, so the pid watched below is the server's own.
    auto process = Process::spawn(
        {.program = "/bin/sh", .args = argv, .stdout_mode = OutputMode::Null, .stderr_mode = OutputMode::Null});
    if (!process) return fail("cannot start " + program.string() + ": " + process.error().message);
    const std::string health = "http://127.0.0.1:" + std::to_string(*port) + "/health";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Watching the child as well as the clock ends the wait early when the server exits, for
    // example because its port was taken.
    while (std::chrono::steady_clock::now() < deadline && !has_ended(process->pid())) {
      auto answer = (*http)->get(health, "");
      if (answer && answer->status == 200) return RealServer(std::move(*process), *port);
      std::this_thread::sleep_for(100ms);
    }
    failure = program.filename().string() + (has_ended(process->pid()) ? " ended" : " never became ready") +
              "; the end of its log:\n" + last_lines(log, 15);
  }
  return fail(failure);
}

std::string RealServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

Result<RealServer> start_speech_server(const RealServerFiles& files, const fs::path& log) {
  // The inference path lines up with base_url(), which ends in /v1, so a client adding
  // /audio/transcriptions reaches the server.
  return RealServer::start(
      files.whisper_server,
      {"-m", files.speech_model.string(), "--inference-path", "/v1/audio/transcriptions", "-t", "2"}, log);
}

Result<RealServer> start_chat_server(const RealServerFiles& files, const std::string& api_key, const fs::path& log) {
  // Every byte of a prompt is a token of the tiny model: a translation
  // request of ours is about 2 600.
  return RealServer::start(files.llama_server,
                           {"-m", files.chat_model.string(), "--alias", std::string(kChatModelName), "--api-key",
                            api_key, "-c", "32768", "-np", "1", "-t", "2", "--no-webui"},
                           log);
}

}  // namespace voxadeo::testing
