// SubRip files people bring: any bytes are read or refused with a line that
// exists, and what is read writes back to a text that reads the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "subtitles/subrip_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto cues = voxadeo::parse_subrip(text);
  if (!cues) {
    const std::string& message = cues.error().message;
    constexpr std::string_view kLine = "ligne ";
    if (const auto at = message.find(kLine); at != std::string::npos) {
      const std::size_t line = std::stoul(message.substr(at + kLine.size()));
      std::size_t lines = 1;
      for (char c : text) lines += c == '\n' ? 1 : 0;
      // One past the last line: a cue cut off by the end of the file.
      if (line == 0 || line > lines + 1) __builtin_trap();
    }
    return 0;
  }
  for (const auto& cue : *cues) {
    if (cue.end_ms < cue.start_ms || cue.start_ms < 0) __builtin_trap();
  }
  const auto again = voxadeo::parse_subrip(voxadeo::subrip_text(*cues));
  if (!again || *again != *cues) __builtin_trap();
  return 0;
}
