#pragma once
// SubRip files a person brings: read strictly enough that a broken file is
// refused with the line where it breaks (in French: the user reads it), and
// written back in the one plain form FFmpeg's reader is given.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace voxadeo {

struct SubRipCue {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;  // its lines joined by "\n", markup kept as written

  bool operator==(const SubRipCue&) const = default;
};

// Blocks of a number, "HH:MM:SS,mmm --> HH:MM:SS,mmm" (a full stop for the
// comma and anything after the second time, such as positions, are taken)
// and text lines, separated by blank lines. A byte order mark, "\r\n" line
// ends and blank lines in excess are fine. Refused, with the line: text
// that is not UTF-8, a block that does not start with its number, a time
// line that does not read, an end before its start, and a file without any
// cue.
[[nodiscard]] Result<std::vector<SubRipCue>> parse_subrip(std::string_view text);

// Reads and parses the file at `path`.
[[nodiscard]] Result<std::vector<SubRipCue>> read_subrip_file(const std::filesystem::path& path);

// Numbered from 1, "\n" line ends, UTF-8 without a byte order mark.
[[nodiscard]] std::string subrip_text(std::span<const SubRipCue> cues);

// Creates or truncates `path` with subrip_text(cues).
[[nodiscard]] Status write_subrip_file(std::span<const SubRipCue> cues, const std::filesystem::path& path);

}  // namespace voxadeo
