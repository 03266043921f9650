/*
 * Writes chat requests as JSON and reads the service's answers back into plain records. Each read
 * function parses the text, then pulls fields through a local Reader that remembers the first
 * failure. Once that is set, later field reads return defaults, so the functions check it before
 * keeping an element and again before returning. The caller gets either a complete record or one
 * error message, never a partly filled result.
 */
#include "kairo/wire.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"

namespace voxadeo::kairo {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The double whose shortest form is the float's shortest form, so 0.1F is
// written "0.1" rather than "0.10000000149011612".
ordered_json float_as_json(float value) {
  // JSON has no form for infinity or NaN.
  if (!std::isfinite(value)) return nullptr;
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  double widened = static_cast<double>(value);
  // Reading the float's shortest digits back as a double gives the nearest double to that decimal
  // text. If the digits could not be written, the plain widening stays.
  if (ec == std::errc()) std::from_chars(buffer, end, widened);
  return widened;
}

// Describes a value for an error message, for example "integer `3`" or "floating point `1.5`";
// kinds not handled here give only their JSON type name.
std::string type_name(const json& value) {
  if (value.is_number_float()) return "floating point `" + value.dump() + "`";
  if (value.is_number_integer()) return "integer `" + value.dump() + "`";
  // By default dump throws on invalid UTF-8; replacement lets the error message be built anyway.
  if (value.is_string()) return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
  return value.type_name();
}

// Field access with the reader's messages; one failure ends the whole read.
class Reader {
 public:
  // Must be checked before values are used: an empty string or a zero may be the default returned
  // after a failure.
  std::optional<std::string> error;

  // The pointer refers into the parsed document, which must outlive it. A null return means that
  // error is set, so callers need not report it again.
  const json* field(const json& object, const char* name) {
    if (error) return nullptr;
    if (!object.is_object()) {
      fail("invalid type: " + type_name(object) + ", expected an object");
      return nullptr;
    }
    auto it = object.find(name);
    if (it == object.end()) {
      fail(std::string("missing field `") + name + "`");
      return nullptr;
    }
    return &*it;
  }

  std::string string(const json& object, const char* name) {
    const json* value = field(object, name);
    if (value == nullptr) return {};
    if (!value->is_string()) {
      fail(std::string("invalid type for `") + name + "`: " + type_name(*value) + ", expected a string");
      return {};
    }
    return value->get<std::string>();
  }

  double number(const json& object, const char* name) {
    const json* value = field(object, name);
    if (value == nullptr) return 0.0;
    // Integers pass as well, so a time written as 3 reads as 3.0.
    if (!value->is_number()) {
      fail(std::string("invalid type for `") + name + "`: " + type_name(*value) + ", expected a number");
      return 0.0;
    }
    return value->get<double>();
  }

  // Accepts whole numbers from 0 to max. The signed branch covers a non-negative value stored as a
  // signed integer; 3.0 is refused because it is held as floating point.
  std::uint64_t unsigned_integer(const json& object, const char* name, std::uint64_t max) {
    const json* value = field(object, name);
    if (value == nullptr) return 0;
    std::uint64_t out = 0;
    if (value->is_number_unsigned()) {
      out = value->get<std::uint64_t>();
    } else if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
      out = static_cast<std::uint64_t>(value->get<std::int64_t>());
    } else {
      fail(std::string("invalid value for `") + name + "`: " + type_name(*value) + ", expected a non-negative integer");
      return 0;
    }
    if (out > max) {
      fail(std::string("invalid value for `") + name + "`: integer `" + value->dump() + "`, out of range");
      return 0;
    }
    return out;
  }

  const json* array(const json& object, const char* name) {
    const json* value = field(object, name);
    if (value == nullptr) return nullptr;
    if (!value->is_array()) {
      fail(std::string("invalid type for `") + name + "`: " + type_name(*value) + ", expected a sequence");
      return nullptr;
    }
    return value;
  }

 private:
  // Keeps the first message, which names the original cause.
  void fail(std::string message) {
    if (!error) error = std::move(message);
  }
};

constexpr std::size_t kMaxQuotedToken = 64;

// The reader quotes the token it stopped in; inside a huge unterminated string
// that is the whole rest of the body, so the quote is shortened.
std::string shortened_reader_message(std::string message) {
  constexpr std::string_view kLastRead = "; last read: '";
  const auto at = message.find(kLastRead);
  if (at == std::string::npos) return message;
  const auto token_start = at + kLastRead.size();
  // The extra one allows for the closing quote, so a token of exactly 64 bytes is left whole.
  if (message.size() - token_start <= kMaxQuotedToken + 1) return message;
  std::size_t cut = token_start + kMaxQuotedToken;
  while (cut > token_start && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  // The cut has moved back past UTF-8 continuation bytes, so no character is split. The old
  // closing quote goes with the tail, and the next line supplies a new one.
  message.resize(cut);
  message += "...'";
  return message;
}

// Turns the JSON library's exceptions into an error value.
ReadResult<json> parse(std::string_view text) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return std::unexpected(shortened_reader_message(e.what()));
  }
}

}  // namespace

std::string to_json_text(const ChatRequest& request) {
  ordered_json messages = ordered_json::array();
  for (const auto& message : request.messages) {
    messages.push_back(ordered_json{{"role", message.role}, {"content", message.content}});
  }
  // ordered_json keeps insertion order, so the order of these assignments is the order on the
  // wire; plain json would sort the keys.
  ordered_json body;
  body["model"] = request.model;
  body["messages"] = std::move(messages);
  body["temperature"] = float_as_json(request.temperature);
  body["max_tokens"] = request.max_tokens;
  // A null format leaves the field out entirely instead of sending null.
  if (!request.response_format.is_null()) body["response_format"] = request.response_format;
  return json_text(body);
}

ReadResult<ChatResponse> read_chat_response(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(doc.error());
  Reader r;
  ChatResponse out;
  // An empty array is accepted and gives no choices; a missing or wrongly typed one sets the
  // error.
  if (const json* choices = r.array(*doc, "choices")) {
    for (const auto& choice : *choices) {
      const json* message = r.field(choice, "message");
      if (message == nullptr) break;
      ChatChoice parsed;
      parsed.message.role = r.string(*message, "role");
      parsed.message.content = r.string(*message, "content");
      if (r.error) break;
      out.choices.push_back(std::move(parsed));
    }
  }
  if (r.error) return std::unexpected(*r.error);
  return out;
}

ReadResult<WhisperResponse> read_whisper_response(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(doc.error());
  Reader r;
  WhisperResponse out;
  // If this read fails, the array read below returns null and the loop is skipped.
  out.text = r.string(*doc, "text");
  if (const json* segments = r.array(*doc, "segments")) {
    for (const auto& segment : *segments) {
      WhisperSegment parsed;
      // The limit passed here keeps the narrowing cast lossless: 4294967296 is reported as out of
      // range rather than wrapping to 0.
      parsed.id =
          static_cast<std::uint32_t>(r.unsigned_integer(segment, "id", std::numeric_limits<std::uint32_t>::max()));
      parsed.start = r.number(segment, "start");
      parsed.end = r.number(segment, "end");
      parsed.text = r.string(segment, "text");
      // One check after the four reads is enough, since the first failure is remembered.
      if (r.error) break;
      out.segments.push_back(std::move(parsed));
    }
  }
  if (r.error) return std::unexpected(*r.error);
  return out;
}

ReadResult<TranslationQaResponse> read_translation_qa_response(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(doc.error());
  Reader r;
  TranslationQaResponse out;
  if (const json* segments = r.array(*doc, "segments")) {
    for (const auto& segment : *segments) {
      TranslationQaSegment parsed;
      // With the type's own maximum as limit, only negative or non-integer values can be refused
      // here.
      parsed.index = r.unsigned_integer(segment, "index", std::numeric_limits<std::uint64_t>::max());
      parsed.text_fr = r.string(segment, "text_fr");
      if (r.error) break;
      out.segments.push_back(std::move(parsed));
    }
  }
  if (r.error) return std::unexpected(*r.error);
  return out;
}

}  // namespace voxadeo::kairo
