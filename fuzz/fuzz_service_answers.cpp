// The service's answers: transcription (verbose JSON), chat, and the
// review's JSON inside a chat answer. Any text is read or refused with a
// message, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kairo/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto whisper = voxadeo::kairo::read_whisper_response(text); !whisper && whisper.error().empty()) __builtin_trap();
  if (auto chat = voxadeo::kairo::read_chat_response(text); !chat && chat.error().empty()) __builtin_trap();
  if (auto review = voxadeo::kairo::read_translation_qa_response(text); !review && review.error().empty()) {
    __builtin_trap();
  }
  return 0;
}
