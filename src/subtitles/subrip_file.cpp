/*
 * Reads SubRip text into cues with times in milliseconds and writes such cues back out. Parsing
 * pulls lines from one cursor that also counts them, so a syntax error can name its line; the
 * small readers only report a mismatch and leave the message to parse_subrip. Cue numbers must be
 * present but are not kept, and writing counts again from 1. Writing builds the whole text in
 * memory, then passes it to a BufferedFile that has to be closed before the result counts as
 * written.
 */
#include "subtitles/subrip_file.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "base/unicode.hpp"
#include "subtitles/buffered_file.hpp"

namespace voxadeo {
namespace {

constexpr std::string_view kTimeForm = "00:00:01,000 --> 00:00:04,000";

std::unexpected<Error> broken(std::size_t line, std::string_view reason) {
  return fail("Fichier SubRip invalide, ligne " + std::to_string(line) + " : " + std::string(reason) + ".");
}

std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

bool blank(std::string_view line) { return without_line_end(line).find_first_not_of(" \t") == std::string_view::npos; }

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

template <class Int>
bool read_number(std::string_view digits, Int& value) {
  // std::from_chars takes a leading minus for signed types, so the digit check is what refuses
  // "-5". A number too large for Int fails through `ec` instead of wrapping.
  if (!all_digits(digits)) return false;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc() && end == digits.data() + digits.size();
}

// "H:MM:SS,mmm" (hours of one digit or more) as milliseconds; `text` is
// left after it.
std::optional<std::int64_t> read_time(std::string_view& text) {
  const auto colon = text.find(':');
  // At most nine digits of hours, so the sum in milliseconds stays far inside 64 bits.
  if (colon == std::string_view::npos || colon == 0 || colon > 9) return std::nullopt;
  std::int64_t hours = 0;
  int minutes = 0, seconds = 0, millis = 0;
  if (!read_number(text.substr(0, colon), hours)) return std::nullopt;
  const std::string_view rest = text.substr(colon + 1);
  // After the hours the layout is fixed, "MM:SS,mmm", nine bytes with separators at 2 and 5; a dot
  // passes for the comma. The size test comes first because the indexing relies on it.
  if (rest.size() < 9 || rest[2] != ':' || (rest[5] != ',' && rest[5] != '.')) return std::nullopt;
  if (!read_number(rest.substr(0, 2), minutes) || !read_number(rest.substr(3, 2), seconds) ||
      !read_number(rest.substr(6, 3), millis) || minutes > 59 || seconds > 59) {
    return std::nullopt;
  }
  text = rest.substr(9);
  // "00:01:02,500" gives ((0 * 60 + 1) * 60 + 2) * 1000 + 500 = 62500.
  return ((hours * 60 + minutes) * 60 + seconds) * 1000 + millis;
}

struct Times {
  std::int64_t start_ms;
  std::int64_t end_ms;
};

// Each step eats the front of this function's own copy of the view. Blanks around the arrow are
// optional, but one before the start time fails, as it would count among the hour digits.
std::optional<Times> read_times(std::string_view line) {
  auto start = read_time(line);
  if (!start) return std::nullopt;
  const auto arrow = line.find_first_not_of(" \t");
  if (arrow == std::string_view::npos || line.substr(arrow, 3) != "-->") return std::nullopt;
  line.remove_prefix(arrow + 3);
  const auto at = line.find_first_not_of(" \t");
  if (at == std::string_view::npos) return std::nullopt;
  line.remove_prefix(at);
  auto end = read_time(line);
  // Players take coordinates ("X1:…") after the end time; nothing may stick
  // to the time itself.
  if (!end || (!line.empty() && line.front() != ' ' && line.front() != '\t')) return std::nullopt;
  return Times{*start, *end};
}

class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}

  // The next line without its end, or nothing past the last one.
  std::optional<std::string_view> next() {
    // A final line feed opens no further line: "a\n" yields "a" and then nothing.
    if (rest_.empty()) return std::nullopt;
    const auto nl = rest_.find('\n');
    std::string_view line = rest_.substr(0, nl);
    rest_ = nl == std::string_view::npos ? std::string_view{} : rest_.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    ++number_;
    return line;
  }

  // The number of the line last handed out, 0 before the first; calling next() past the end does
  // not raise it.
  [[nodiscard]] std::size_t number() const { return number_; }

 private:
  std::string_view rest_;
  std::size_t number_ = 0;
};

// Negative times are written as zero. Widths are minimums, so hours may grow: 3723004 gives
// "01:02:03,004" and 360000000 gives "100:00:00,000".
void put_time(std::string& out, std::int64_t ms) {
  if (ms < 0) ms = 0;
  const auto put = [&out](std::int64_t value, int width) {
    const std::string digits = std::to_string(value);
    for (int i = static_cast<int>(digits.size()); i < width; ++i) out += '0';
    out += digits;
  };
  put(ms / 3600000, 2);
  out += ':';
  put(ms / 60000 % 60, 2);
  out += ':';
  put(ms / 1000 % 60, 2);
  out += ',';
  put(ms % 1000, 3);
}

}  // namespace

Result<std::vector<SubRipCue>> parse_subrip(std::string_view text) {
  // A byte order mark left in place would stick to the first cue number, which must be digits
  // only.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!text::is_valid_utf8(text)) {
    // No UTF-8 sequence holds a line feed, so the first line that does not
    // decode is where it breaks.
    Lines lines(text);
    while (auto line = lines.next()) {
      if (!text::is_valid_utf8(*line)) break;
    }
    return broken(lines.number(), "le texte n'est pas en UTF-8");
  }

  std::vector<SubRipCue> cues;
  Lines lines(text);
  std::optional<std::string_view> line = lines.next();
  // At the top of each round `line` is the next line not yet used, or nothing at the end. The text
  // loop below stops on a blank line or the end, which keeps this true.
  for (;;) {
    while (line && blank(*line)) line = lines.next();
    if (!line) break;
    std::int64_t number = 0;
    if (!read_number(without_line_end(*line), number)) return broken(lines.number(), "numéro de sous-titre attendu");
    line = lines.next();
    if (!line) return broken(lines.number() + 1, "horaires attendus, sous la forme " + std::string(kTimeForm));
    const auto times = read_times(without_line_end(*line));
    if (!times) return broken(lines.number(), "horaires attendus, sous la forme " + std::string(kTimeForm));
    // A cue that ends exactly when it starts is accepted.
    if (times->end_ms < times->start_ms) return broken(lines.number(), "la fin du sous-titre précède son début");
    SubRipCue cue{.start_ms = times->start_ms, .end_ms = times->end_ms, .text = {}};
    // A blank line ends the text, so whatever follows it must be a new cue number. A cue without
    // text lines is kept with an empty text.
    for (line = lines.next(); line && !blank(*line); line = lines.next()) {
      if (!cue.text.empty()) cue.text += '\n';
      cue.text += without_line_end(*line);
    }
    cues.push_back(std::move(cue));
  }
  if (cues.empty()) return fail("Fichier SubRip invalide : il ne contient aucun sous-titre.");
  return cues;
}

Result<std::vector<SubRipCue>> read_subrip_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("Impossible de lire le fichier de sous-titres : " + std::string(std::strerror(errno)) + ".");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return fail("Impossible de lire le fichier de sous-titres.");
  return parse_subrip(text);
}

// The empty line written after each text is what ends the cue for parse_subrip, so a text must not
// hold a blank line itself.
std::string subrip_text(std::span<const SubRipCue> cues) {
  std::string out;
  std::size_t number = 1;
  for (const auto& cue : cues) {
    out += std::to_string(number++);
    out += '\n';
    put_time(out, cue.start_ms);
    out += " --> ";
    put_time(out, cue.end_ms);
    out += '\n';
    out += cue.text;
    out += "\n\n";
  }
  return out;
}

Status write_subrip_file(std::span<const SubRipCue> cues, const std::filesystem::path& path) {
  auto file = BufferedFile::create(path);
  if (!file) return fail("Failed to create SRT file: " + file.error().message());
  if (auto error = file->write(subrip_text(cues))) return fail(error.message());
  // A text smaller than the buffer is written only here, so a full disk may first show up in this
  // error.
  if (auto error = file->close()) return fail(error.message());
  return {};
}

}  // namespace voxadeo
