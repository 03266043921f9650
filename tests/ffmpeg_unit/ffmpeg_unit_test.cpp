/*
 * Checks the pieces around FFmpeg that need no FFmpeg process: reading first frame times from its
 * framecrc text, quoting subtitle paths for its filter parsers, reporting the installation as
 * JSON, and finding the download source and the program's path. The last two depend on environment
 * variables, so their tests set these through ScopedEnv before each call. Failures are checked by
 * their exact message, which makes the wording part of what is tested.
 */
#include <gtest/gtest.h>

#include "base/json_text.hpp"
#include "ffmpeg/installer.hpp"
#include "ffmpeg/media.hpp"
#include "ffmpeg/status.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

using testing::ScopedEnv;

// Written out here rather than taken from kSubtitleStyle, so that an accidental edit of the
// constant shows up in the filter tests.
const std::string kStyle =
    "FontName=Arial,FontSize=24,PrimaryColour=&H00FFFFFF,OutlineColour=&H80282828,BackColour=&H80282828,"
    "BorderStyle=3,Outline=8,Shadow=0,Alignment=2,MarginV=36";

TEST(FirstFrameTimes, reads_each_streams_first_frame_in_its_time_base) {
  // The columns are stream, decode time, presentation time, duration, size and checksum. Stream 1
  // comes first in the data, so results must be keyed by stream number and not by order of
  // arrival. Stream 0 starts at 43064 / 22050, about 1.953 s; its second line, 44088, must not
  // replace that.
  const std::string framecrc =
      "#software: Lavf59.27.100\n#tb 0: 1/22050\n#media_type 0: audio\n#tb 1: 1/25\n#media_type 1: video\n"
      "1,          0,          0,        1,   115200, 0x2591d31d\n"
      "0,      43064,      43064,     1024,     2048, 0x9652bcf7\n"
      "0,      44088,      44088,     1024,     2048, 0x00000000\n";
  auto times = first_frame_times(framecrc);
  ASSERT_TRUE(times) << times.error().message;
  ASSERT_EQ(times->size(), 2u);
  EXPECT_NEAR(times->at(0), 43064.0 / 22050.0, 1e-9);
  EXPECT_EQ(times->at(1), 0.0);

  // B-frames: the decode time may be negative, the presentation time counts.
  times = first_frame_times("#tb 0: 1/12800\n0,      -1024,          512,      512,     3573, 0xb0069baa\n");
  ASSERT_TRUE(times);
  // 512 / 12800 is 0.04 s; taking the decode time instead would give -0.08 s.
  EXPECT_EQ(times->at(0), 0.04);

  // In turn: a zero denominator, a packet whose stream has no time base, times that are not
  // numbers, and a line that breaks off with no usable time. Each must fail instead of yielding a
  // made-up time.
  for (const char* bad : {"#tb 0: 1/0\n", "0,      12,      12,     1, 2, 0x0\n", "#tb 0: 1/25\n0, x, y, 1\n",
                          "#tb 0: 1/25\n0, NOPTS\n"}) {
    EXPECT_FALSE(first_frame_times(bad)) << bad;
  }
}

TEST(SubtitleFilter, style_is_the_fixed_154_characters) { EXPECT_EQ(kSubtitleStyle.size(), 154u); }

TEST(SubtitleFilter, escapes_paths_for_the_filter_parsers) {
  struct Case {
    std::string path;
    std::string want_filename;  // what stands between "subtitles=filename=" and ":force_style="
  };
  // In the unquoted form the two levels multiply. An apostrophe becomes \' for the option value,
  // then the graph level escapes both characters, giving \\\'. A colon becomes \: and then \\:,
  // and one backslash ends up as four. Brackets and commas matter to the graph alone, so they get
  // a single backslash.
  const Case cases[] = {
      // Quoted form: a backslash before : [ ] ( ), nothing else touched.
      {"/tmp/out/fr.srt", "'/tmp/out/fr.srt'"},
      {"/tmp/a:b (v2).srt", R"('/tmp/a\:b \(v2\).srt')"},
      {"/tmp/[fr]/x.srt", R"('/tmp/\[fr\]/x.srt')"},
      {"/tmp/a,b;c=d%e é 🎬.srt", "'/tmp/a,b;c=d%e é 🎬.srt'"},
      // An apostrophe or a backslash: no quotes, one level for the option
      // value (\ ' :), then one for the graph (\ ' [ ] , ;).
      {"/tmp/Director's cut/fr.srt", R"(/tmp/Director\\\'s cut/fr.srt)"},
      {"/tmp/Director's cut: (v2) [fr]/fr.srt", R"(/tmp/Director\\\'s cut\\: (v2) \[fr\]/fr.srt)"},
      {"/tmp/back\\slash.srt", R"(/tmp/back\\\\slash.srt)"},
      {"/tmp/it's, a; test.srt", R"(/tmp/it\\\'s\, a\; test.srt)"},
  };
  for (const auto& c : cases) {
    const std::string filter = build_subtitle_filter(std::string_view(c.path));
    // The style keeps its own quotes whichever form the path takes, because its commas would
    // otherwise end the filter in the graph.
    EXPECT_EQ(filter, "subtitles=filename=" + c.want_filename + ":force_style='" + kStyle + "'") << c.path;
    EXPECT_EQ(build_subtitle_filter(std::filesystem::path(c.path)), filter) << c.path;
  }
}

TEST(FFmpegStatus, serialises_its_three_shapes_in_key_order) {
  // Comparing the text, not parsed values, is what pins the key order. The path stays out of the
  // JSON, and can_uninstall is true just for the copy that is not the system's.
  EXPECT_EQ(json_text(FFmpegStatus::of({.path = "/usr/bin/ffmpeg", .is_system = true}).to_json()),
            R"({"installed":true,"source":"system","can_uninstall":false})");
  EXPECT_EQ(json_text(FFmpegStatus::of({.path = "/home/u/.config/Voxadeo/bin/ffmpeg", .is_system = false}).to_json()),
            R"({"installed":true,"source":"app","can_uninstall":true})");
  EXPECT_EQ(json_text(FFmpegStatus::missing().to_json()), R"({"installed":false,"source":null,"can_uninstall":false})");
}

TEST(FFmpegDownloadSource, takes_the_environment_pair_only_when_it_is_safe_and_complete) {
  // Upper case on purpose: the accepted cases then show that the digest is stored in lower case.
  const std::string digest(64, 'A');
  struct Case {
    const char* url;
    const char* sha;
    std::string want;  // "ok" or the failure text
  };
  const Case cases[] = {
      {nullptr, nullptr,
       "Voxadeo does not download FFmpeg on Linux: install it with your package manager (for example: sudo apt "
       "install ffmpeg), then try again"},
      {"https://downloads.example/ffmpeg/getrelease/ffmpeg/zip", digest.c_str(), "ok"},
      {"http://127.0.0.1:8080/ffmpeg/getrelease/ffmpeg/zip", digest.c_str(), "ok"},
      {"https://downloads.example/ffmpeg.zip", nullptr,
       "VOXADEO_FFMPEG_URL and VOXADEO_FFMPEG_SHA256 must be set together"},
      {nullptr, digest.c_str(), "VOXADEO_FFMPEG_URL and VOXADEO_FFMPEG_SHA256 must be set together"},
      {"http://downloads.example/ffmpeg.zip", digest.c_str(), "The FFmpeg download address must start with https://"},
      {"http://127.0.0.1.evil.example/ffmpeg.zip", digest.c_str(),
       "The FFmpeg download address must start with https://"},
      {"ftp://downloads.example/ffmpeg.zip", digest.c_str(), "The FFmpeg download address must start with https://"},
      {"https://downloads.example/ffmpeg.zip", "abc123",
       "The FFmpeg archive digest must be a SHA-256 value of 64 hexadecimal digits"},
      {"https://downloads.example/ffmpeg.zip", std::string(64, 'g').c_str(),
       "The FFmpeg archive digest must be a SHA-256 value of 64 hexadecimal digits"},
  };
  for (const auto& c : cases) {
    ScopedEnv url("VOXADEO_FFMPEG_URL", c.url);
    ScopedEnv sha("VOXADEO_FFMPEG_SHA256", c.sha);
    auto source = ffmpeg::download_source();
    if (c.want == "ok") {
      ASSERT_TRUE(source) << c.url << ": " << source.error().message;
      EXPECT_EQ(source->url, c.url);
      EXPECT_EQ(source->sha256, std::string(64, 'a')) << "stored in lower case";
    } else {
      // The address is null in some refused cases, and a null char pointer must not be streamed
      // into the message.
      ASSERT_FALSE(source) << (c.url ? c.url : "(unset)");
      EXPECT_EQ(source.error().message, c.want) << (c.url ? c.url : "(unset)");
    }
  }
}

TEST(FFmpegDownloadSource, digests_with_sha256) {
  // The result is 64 lower-case hexadecimal digits, the same form in which download_source keeps
  // the expected digest.
  EXPECT_EQ(ffmpeg::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ffmpeg::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FFmpegPath, lives_in_the_configuration_folder_and_needs_one) {
  testing::TempDir dir;
  {
    // XDG_CONFIG_HOME is used as it stands, with no .config added; the next block, falling back to
    // HOME, does add it.
    ScopedEnv config("XDG_CONFIG_HOME", dir.path().c_str());
    auto path = ffmpeg::get_ffmpeg_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, dir.path() / "Voxadeo/bin/ffmpeg");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "Voxadeo")) << "computing the path creates nothing";
  }
  {
    ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", dir.path().c_str());
    EXPECT_EQ(*ffmpeg::get_ffmpeg_path(), dir.path() / ".config/Voxadeo/bin/ffmpeg");
  }
  {
    ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    // With neither variable there is no base folder, and the call reports an error rather than
    // returning a relative path.
    ScopedEnv home("HOME", nullptr);
    auto path = ffmpeg::get_ffmpeg_path();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message, "Failed to get config directory");
  }
}

}  // namespace
}  // namespace voxadeo
