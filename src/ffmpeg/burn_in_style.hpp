#pragma once
// How burned subtitles look: three sizes, bottom or top, and the
// background behind the text. The default is the application's original
// look, kept to the byte: its filter text and its videos stay as they were.

#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace voxadeo {

enum class SubtitleSize { small, medium, large };
enum class SubtitlePosition { bottom, top };
// `outline`: libass's outline of border style 3, drawn as a half-transparent
// box around the text. `box`: the same box, opaque, for busy pictures.
enum class SubtitleBackground { outline, box };

struct BurnInStyle {
  SubtitleSize size = SubtitleSize::medium;
  SubtitlePosition position = SubtitlePosition::bottom;
  SubtitleBackground background = SubtitleBackground::outline;

  bool operator==(const BurnInStyle&) const = default;
};

// The force_style of the subtitles filter for `style`.
[[nodiscard]] std::string subtitle_force_style(const BurnInStyle& style);

// The names used in settings, commands and on the command line.
[[nodiscard]] std::string_view style_name(SubtitleSize size);
[[nodiscard]] std::string_view style_name(SubtitlePosition position);
[[nodiscard]] std::string_view style_name(SubtitleBackground background);
[[nodiscard]] std::optional<SubtitleSize> subtitle_size_named(std::string_view name);
[[nodiscard]] std::optional<SubtitlePosition> subtitle_position_named(std::string_view name);
[[nodiscard]] std::optional<SubtitleBackground> subtitle_background_named(std::string_view name);

// "large,top,box": words separated by commas, each naming a size, a
// position or a background, in any order; what is not named keeps its
// default. Empty words, unknown words and two words for the same field are
// refused with a message that names them.
[[nodiscard]] Result<BurnInStyle> parse_burn_in_style(std::string_view words);

}  // namespace voxadeo
