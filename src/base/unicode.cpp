/*
 * Decodes, checks and cleans UTF-8 text. walk() cuts the bytes into pieces with
 * valid_sequence_length() and gives a sink the code point, the raw bytes and whether they were
 * valid; the functions that read bytes differ mainly in what their sink does. Each step removes at
 * least one byte, so malformed input cannot stall the loop. append_utf8() is the way back from
 * code points, for encoding and for replacement characters.
 */
#include "base/unicode.hpp"

#include <array>
#include <cstdint>
#include <cstdio>

namespace voxadeo::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when invalid.
// `maximal` receives the length of the maximal subpart to replace when invalid.
std::size_t valid_sequence_length(std::string_view s, char32_t& out, std::size_t& maximal) {
  // Reads s[0] unchecked, so `s` must not be empty; the loop in walk() sees to that.
  const auto b0 = static_cast<unsigned char>(s[0]);
  maximal = 1;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t need = 0;
  char32_t cp = 0;
  // Limits for the second byte only. The narrower ones below refuse overlong forms (after E0 and
  // F0), surrogates (after ED) and values above U+10FFFF (after F4). C0 and C1 could only start
  // overlong forms, so two-byte sequences begin at C2.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // E2 82 AC builds 0x2, 0x82, then 0x20AC, and returns 3. Cut short to E2 82, it returns 0 with
  // `maximal` at 2, so one U+FFFD stands for both bytes.
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char l = (i == 1) ? lo : 0x80;
    const unsigned char h = (i == 1) ? hi : 0xBF;
    if (b < l || b > h) return 0;
    cp = (cp << 6) | (b & 0x3F);
    maximal = i + 1;
  }
  out = cp;
  return need + 1;
}

// The pieces arrive in order and together make up the whole input, which trim_white_space() relies
// on for its offsets.
template <class Sink>
void walk(std::string_view bytes, Sink&& sink) {
  while (!bytes.empty()) {
    char32_t cp = 0;
    std::size_t maximal = 1;
    const std::size_t n = valid_sequence_length(bytes, cp, maximal);
    if (n == 0) {
      sink(kReplacement, bytes.substr(0, maximal), false);
      bytes.remove_prefix(maximal);
    } else {
      sink(cp, bytes.substr(0, n), true);
      bytes.remove_prefix(n);
    }
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  bool ok = true;
  walk(bytes, [&](char32_t, std::string_view, bool valid) { ok = ok && valid; });
  return ok;
}

// The lead byte takes the highest bits and each following byte six more: U+00E9 becomes C3 A9,
// from 0xC0 | 0x03 and 0x80 | 0x29.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first estimate: an invalid single byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  walk(bytes, [&](char32_t cp, std::string_view raw, bool valid) {
    if (valid) {
      out.append(raw);
    } else {
      append_utf8(out, cp);
    }
  });
  return out;
}

std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  walk(bytes, [&](char32_t cp, std::string_view, bool) { out.push_back(cp); });
  return out;
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

std::size_t count_code_points(std::string_view utf8) {
  std::size_t n = 0;
  walk(utf8, [&](char32_t, std::string_view, bool) { ++n; });
  return n;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    // U+200B, the zero width space, lies just past this range and does not count as white space.
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view utf8) {
  // Walk forward to find the first non-space byte offset and the end of the
  // last non-space character.
  std::size_t first = utf8.size();
  std::size_t last_end = 0;
  std::size_t offset = 0;
  walk(utf8, [&](char32_t cp, std::string_view raw, bool valid) {
    // Invalid bytes count as content, so they are never trimmed away.
    if (!valid || !is_white_space(cp)) {
      if (first == utf8.size()) first = offset;
      last_end = offset + raw.size();
    }
    offset += raw.size();
  });
  if (first == utf8.size()) return utf8.substr(0, 0);
  return utf8.substr(first, last_end - first);
}

std::string debug_quoted(std::string_view bytes) {
  std::string out = "\"";
  walk(bytes, [&](char32_t cp, std::string_view raw, bool valid) {
    if (!valid) {
      // An invalid piece may hold several bytes, each shown on its own. They are read as unsigned,
      // since a negative char would print with extra leading F digits.
      for (unsigned char b : raw) {
        std::array<char, 8> buf{};
        std::snprintf(buf.data(), buf.size(), "\\x%02X", b);
        out += buf.data();
      }
      return;
    }
    switch (cp) {
      case '"': out += "\\\""; return;
      case '\\': out += "\\\\"; return;
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      case 0: out += "\\0"; return;
      default: break;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      std::array<char, 16> buf{};
      std::snprintf(buf.data(), buf.size(), "\\u{%x}", static_cast<unsigned>(cp));
      out += buf.data();
      return;
    }
    out.append(raw);
  });
  out += "\"";
  return out;
}

std::string terminal_safe(std::string_view bytes, bool keep_line_breaks) {
  std::string out;
  out.reserve(bytes.size());
  // Decoding has already turned invalid bytes into U+FFFD, so only control characters remain to be
  // replaced. A carriage return is replaced even with `keep_line_breaks`, which spares just line
  // feed and tab.
  for (const char32_t c : decode_utf8(bytes)) {
    const bool kept_break = keep_line_breaks && (c == U'\n' || c == U'\t');
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    append_utf8(out, control && !kept_break ? U'\uFFFD' : c);
  }
  return out;
}

}  // namespace voxadeo::text
