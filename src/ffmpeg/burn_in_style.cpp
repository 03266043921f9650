/*
 * Turns a subtitle look into the force_style text for the subtitles filter, and converts between
 * its three choices and the words that name them. Constant tables pair each word with its enum
 * value; one template searches them by word and another by value, so both directions agree.
 * Parsing starts from the default look and overwrites one field per word, and its result can go
 * straight to subtitle_force_style. No state is kept between calls.
 */
#include "ffmpeg/burn_in_style.hpp"

#include <array>
#include <utility>

namespace voxadeo {
namespace {

// Sizes are in libass's script pixels: FFmpeg's SubRip decoder declares a
// script 288 pixels high, whatever the video's size, so a step is the same
// share of any picture.
int font_size(SubtitleSize size) {
  switch (size) {
    case SubtitleSize::small: return 18;
    case SubtitleSize::medium: return 24;
    case SubtitleSize::large: return 32;
  }
  // Reached only for a value outside the enumerators, which then gets the medium size.
  return 24;
}

// libass reads a forced Alignment in the older SubStation numbering, not
// the numpad one: 2 is bottom centre in both, top centre is 6 (2 + 4); a
// numpad 8 lands in the middle, on the left.
int alignment(SubtitlePosition position) { return position == SubtitlePosition::top ? 6 : 2; }

// &HAABBGGRR: alpha 80 about half transparent, 00 opaque; RGB 40, 40, 40.
std::string_view box_colour(SubtitleBackground background) {
  return background == SubtitleBackground::box ? "&H00282828" : "&H80282828";
}

// The match is exact and case-sensitive, so "Large" or " large" gives nullopt.
template <class Enum, std::size_t N>
std::optional<Enum> named(const std::array<std::pair<std::string_view, Enum>, N>& names, std::string_view name) {
  for (const auto& [text, value] : names) {
    if (text == name) return value;
  }
  return std::nullopt;
}

// No word may appear in two of these tables: the parser tries sizes, then positions, then
// backgrounds, and the first match wins.
constexpr std::array<std::pair<std::string_view, SubtitleSize>, 3> kSizes{
    {{"small", SubtitleSize::small}, {"medium", SubtitleSize::medium}, {"large", SubtitleSize::large}}};
constexpr std::array<std::pair<std::string_view, SubtitlePosition>, 2> kPositions{
    {{"bottom", SubtitlePosition::bottom}, {"top", SubtitlePosition::top}}};
constexpr std::array<std::pair<std::string_view, SubtitleBackground>, 2> kBackgrounds{
    {{"outline", SubtitleBackground::outline}, {"box", SubtitleBackground::box}}};

template <class Enum, std::size_t N>
std::string_view name_of(const std::array<std::pair<std::string_view, Enum>, N>& names, Enum value) {
  for (const auto& [text, v] : names) {
    if (v == value) return text;
  }
  // A value missing from the table gets the first entry's name, so the order of the entries
  // matters here.
  return names.front().first;
}

}  // namespace

std::string subtitle_force_style(const BurnInStyle& style) {
  const std::string colour(box_colour(style.background));
  return "FontName=Arial,FontSize=" + std::to_string(font_size(style.size)) +
         ",PrimaryColour=&H00FFFFFF,OutlineColour=" + colour + ",BackColour=" + colour +
         ",BorderStyle=3,Outline=8,Shadow=0,Alignment=" + std::to_string(alignment(style.position)) + ",MarginV=36";
}

std::string_view style_name(SubtitleSize size) { return name_of(kSizes, size); }
std::string_view style_name(SubtitlePosition position) { return name_of(kPositions, position); }
std::string_view style_name(SubtitleBackground background) { return name_of(kBackgrounds, background); }
std::optional<SubtitleSize> subtitle_size_named(std::string_view name) { return named(kSizes, name); }
std::optional<SubtitlePosition> subtitle_position_named(std::string_view name) { return named(kPositions, name); }
std::optional<SubtitleBackground> subtitle_background_named(std::string_view name) { return named(kBackgrounds, name); }

Result<BurnInStyle> parse_burn_in_style(std::string_view words) {
  BurnInStyle style;
  bool size_set = false, position_set = false, background_set = false;
  // Each choice has its own flag, so a repeat is refused even when both words agree, as in
  // "small,small".
  const auto take = [](bool& set, std::string_view word) -> Status {
    if (set) return fail("two words for the same choice: " + std::string(word));
    set = true;
    return {};
  };
  for (;;) {
    const auto comma = words.find(',');
    // Without a comma, substr takes all that is left. "large," leaves an empty word for the second
    // round, so a trailing comma is refused, as is empty input.
    const std::string_view word = words.substr(0, comma);
    Status taken;
    if (word.empty()) {
      return fail("empty style word (expected small|medium|large, bottom|top, outline|box)");
    } else if (auto size = subtitle_size_named(word)) {
      taken = take(size_set, word);
      style.size = *size;
    } else if (auto position = subtitle_position_named(word)) {
      taken = take(position_set, word);
      style.position = *position;
    } else if (auto background = subtitle_background_named(word)) {
      taken = take(background_set, word);
      style.background = *background;
    } else {
      return fail("unknown style word \"" + std::string(word) +
                  "\" (expected small|medium|large, bottom|top, outline|box)");
    }
    // The field is already overwritten when a repeat is found, but the error returns before the
    // style can reach the caller.
    if (!taken) return std::unexpected(taken.error());
    if (comma == std::string_view::npos) break;
    words.remove_prefix(comma + 1);
  }
  return style;
}

}  // namespace voxadeo
