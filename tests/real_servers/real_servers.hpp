#pragma once
// whisper.cpp's whisper-server and llama.cpp's llama-server as a test owns
// them: built and given their small generated models once per machine by
// scripts/real-servers.sh, started here on free loopback ports, ready once
// /health answers 200, and stopped (killed and reaped) when the object goes
// away, on every path out of the test.

#include <filesystem>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "error/result.hpp"

namespace voxadeo::testing {

// What the generated models answer.
// Every 30 s window of speech: two segments, "Hello everyone." from 0.00 to
// 1.50 s and "Today we talk about subtitles and translation." from 1.80 to
// 4.00 s.
inline constexpr double kSpeechFirstEnd = 1.50;
// Every chat, whatever it asks.
inline constexpr std::string_view kChatAnswer = "Bonjour à tous, voici la traduction.";
// The name llama-server lists its model under.
inline constexpr std::string_view kChatModelName = "voxadeo-test-chat";

struct RealServerFiles {
  std::filesystem::path whisper_server;
  std::filesystem::path llama_server;
  std::filesystem::path speech_model;
  std::filesystem::path chat_model;
};

// Asks scripts/real-servers.sh where the prepared servers and models are; a
// failure says how to prepare them.
[[nodiscard]] Result<RealServerFiles> real_server_files();

class RealServer {
 public:
  // Starts `program` with `args` plus --host 127.0.0.1 --port P, its output
  // going to `log`; waits up to a minute for GET /health to answer 200.
  [[nodiscard]] static Result<RealServer> start(const std::filesystem::path& program, std::vector<std::string> args,
                                                const std::filesystem::path& log);

  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:PORT/v1"
  [[nodiscard]] std::string base_url() const;

 private:
  RealServer(Process process, int port) : process_(std::move(process)), port_(port) {}

  Process process_;
  int port_ = 0;
};

// whisper-server with the speech model: no key, transcriptions at
// /v1/audio/transcriptions.
[[nodiscard]] Result<RealServer> start_speech_server(const RealServerFiles& files, const std::filesystem::path& log);
// llama-server with the chat model, refusing requests without `api_key`.
[[nodiscard]] Result<RealServer> start_chat_server(const RealServerFiles& files, const std::string& api_key,
                                                   const std::filesystem::path& log);

}  // namespace voxadeo::testing
