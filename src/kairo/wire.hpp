#pragma once
// The JSON records that cross the wire to the service. Written with their
// fields in declaration order; read with every declared field required and
// every other field ignored. Read errors carry the JSON reader's message.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace voxadeo::kairo {

struct ChatMessage {
  std::string role;
  std::string content;
};

struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  float temperature = 0.0F;
  std::uint32_t max_tokens = 0;
  // Written after "max_tokens" when not null: the JSON schema the server
  // holds the answer to.
  nlohmann::ordered_json response_format;
};

struct ChatChoice {
  ChatMessage message;
};

struct ChatResponse {
  std::vector<ChatChoice> choices;
};

struct WhisperSegment {
  std::uint32_t id = 0;
  double start = 0.0;
  double end = 0.0;
  std::string text;
};

struct WhisperResponse {
  std::string text;
  std::vector<WhisperSegment> segments;
};

struct TranslationQaSegment {
  std::uint64_t index = 0;
  std::string text_fr;
};

struct TranslationQaResponse {
  std::vector<TranslationQaSegment> segments;
};

// Compact JSON; the temperature in the shortest form of its 32-bit value
// ("0.1", "0.0"), null when not finite.
[[nodiscard]] std::string to_json_text(const ChatRequest& request);

template <class T>
using ReadResult = std::expected<T, std::string>;

[[nodiscard]] ReadResult<ChatResponse> read_chat_response(std::string_view text);
[[nodiscard]] ReadResult<WhisperResponse> read_whisper_response(std::string_view text);
[[nodiscard]] ReadResult<TranslationQaResponse> read_translation_qa_response(std::string_view text);

}  // namespace voxadeo::kairo
