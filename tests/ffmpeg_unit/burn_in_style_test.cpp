/*
 * Checks how a chosen subtitle look turns into text for FFmpeg. Command-line words become a
 * BurnInStyle, the style becomes a force_style string, and that string goes into the filter chain,
 * with no FFmpeg process started here. Style and filter strings are compared whole, so a changed
 * field, order or separator fails a test.
 */
#include <gtest/gtest.h>

#include <string>

#include "ffmpeg/burn_in_style.hpp"
#include "ffmpeg/media.hpp"

namespace voxadeo {
namespace {

TEST(BurnInStyle, the_default_look_is_the_original_style_to_the_byte) {
  EXPECT_EQ(subtitle_force_style(BurnInStyle{}), kSubtitleStyle);
  EXPECT_EQ(build_subtitle_filter(std::string_view("/tmp/fr.srt")),
            "subtitles=filename='/tmp/fr.srt':force_style='" + std::string(kSubtitleStyle) + "'");
  // The crop rounds each side down to an even number, so 321x241 becomes 320x240, and it comes
  // before the subtitles are drawn.
  EXPECT_EQ(build_burn_in_filter("/tmp/none/fr.srt"),
            "crop=trunc(iw/2)*2:trunc(ih/2)*2:0:0,subtitles=filename='/tmp/none/fr.srt':force_style='" +
                std::string(kSubtitleStyle) + "'");
}

TEST(BurnInStyle, each_choice_changes_only_its_own_fields) {
  struct Case {
    BurnInStyle style;
    std::string want;
  };
  // Alignment=6 is top centre in the old SSA numbering; in the keypad numbering it would mean
  // middle right. The colours are &HAABBGGRR with alpha 00 opaque, so the box differs from the
  // default by alpha 80 turning to 00, while BorderStyle stays 3.
  const Case cases[] = {
      {{.size = SubtitleSize::small},
       "FontName=Arial,FontSize=18,PrimaryColour=&H00FFFFFF,OutlineColour=&H80282828,BackColour=&H80282828,"
       "BorderStyle=3,Outline=8,Shadow=0,Alignment=2,MarginV=36"},
      {{.size = SubtitleSize::large},
       "FontName=Arial,FontSize=32,PrimaryColour=&H00FFFFFF,OutlineColour=&H80282828,BackColour=&H80282828,"
       "BorderStyle=3,Outline=8,Shadow=0,Alignment=2,MarginV=36"},
      {{.position = SubtitlePosition::top},
       "FontName=Arial,FontSize=24,PrimaryColour=&H00FFFFFF,OutlineColour=&H80282828,BackColour=&H80282828,"
       "BorderStyle=3,Outline=8,Shadow=0,Alignment=6,MarginV=36"},
      {{.background = SubtitleBackground::box},
       "FontName=Arial,FontSize=24,PrimaryColour=&H00FFFFFF,OutlineColour=&H00282828,BackColour=&H00282828,"
       "BorderStyle=3,Outline=8,Shadow=0,Alignment=2,MarginV=36"},
  };
  for (const auto& c : cases) EXPECT_EQ(subtitle_force_style(c.style), c.want);
}

TEST(BurnInStyle, a_preview_puts_the_seeked_frame_back_at_its_time_before_the_burn_in_chain) {
  // The subtitles filter picks its lines by frame time, so setpts must come first. Dividing by TB
  // turns seconds into ticks: 30.5 s at a time base of 1/1000 adds 30500.
  const BurnInStyle look{.size = SubtitleSize::large, .position = SubtitlePosition::top};
  EXPECT_EQ(build_burn_in_filter("/tmp/none/fr.srt", look, 30.5),
            "setpts=PTS+30.500000/TB," + build_burn_in_filter("/tmp/none/fr.srt", look));
}

TEST(BurnInStyle, words_on_the_command_line) {
  struct Case {
    const char* words;
    std::optional<BurnInStyle> want;  // nothing: refused
  };
  // Words may come in any order, but two sizes clash, an empty word is refused and case counts.
  const Case cases[] = {
      {"large", BurnInStyle{.size = SubtitleSize::large}},
      {"top,box", BurnInStyle{.position = SubtitlePosition::top, .background = SubtitleBackground::box}},
      {"box,small,top", BurnInStyle{SubtitleSize::small, SubtitlePosition::top, SubtitleBackground::box}},
      {"medium,bottom,outline", BurnInStyle{}},
      {"", std::nullopt},
      {"large,", std::nullopt},
      {"huge", std::nullopt},
      {"large,small", std::nullopt},
      {"Large", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_burn_in_style(c.words);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.words;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.words;
    }
  }
  EXPECT_NE(parse_burn_in_style("huge").error().message.find("\"huge\""), std::string::npos);
}

}  // namespace
}  // namespace voxadeo
