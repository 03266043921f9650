#pragma once
// Text helpers shared by every module that counts, trims or displays text.
// Characters are Unicode code points; "white space" is the Unicode White_Space
// property, never the C locale's isspace.

#include <cstddef>
#include <string>
#include <string_view>

namespace voxadeo::text {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Replaces every invalid UTF-8 sequence by U+FFFD (maximal subparts, as the
// Unicode standard recommends).
[[nodiscard]] std::string to_utf8_lossy(std::string_view bytes);

// Decodes valid UTF-8; invalid sequences become U+FFFD.
[[nodiscard]] std::u32string decode_utf8(std::string_view bytes);
[[nodiscard]] std::string encode_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t c);

[[nodiscard]] std::size_t count_code_points(std::string_view utf8);

[[nodiscard]] bool is_white_space(char32_t c);

// Trims leading and trailing Unicode white space.
[[nodiscard]] std::string_view trim_white_space(std::string_view utf8);

// Quoted debug form used at the end of log lines: double quotes around the
// text, with quotes, backslashes and control characters escaped; bytes that
// are not UTF-8 are shown as \xNN.
[[nodiscard]] std::string debug_quoted(std::string_view bytes);

// Text from outside (a server's error, a file name) made safe to print on a
// terminal: every control character (C0, DEL, C1) and invalid sequence
// becomes U+FFFD, so that none can move the cursor, recolour or retitle the
// terminal. Line feeds and tabs stay when `keep_line_breaks`.
[[nodiscard]] std::string terminal_safe(std::string_view bytes, bool keep_line_breaks = true);

}  // namespace voxadeo::text
