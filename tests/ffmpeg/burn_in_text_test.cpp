// What the burned picture shows, read back with an OCR engine (tesseract,
// French): markup characters in a translation are drawn as text, where
// FFmpeg's SubRip decoder and libass would otherwise obey them.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ffmpeg/media.hpp"
#include "subtitles/writers.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

namespace fs = std::filesystem;
using testing::grey_frame;
using testing::run_ok;
using testing::TempDir;

const FFmpegManager kSystemFFmpeg{.path = "/usr/bin/ffmpeg", .is_system = true};
constexpr int kWidth = 640;
constexpr int kHeight = 360;

// A plain picture: nothing for the OCR engine to read but the subtitle.
fs::path plain_video(const TempDir& dir) {
  const fs::path video = dir / "plain.mp4";
  run_ok("/usr/bin/ffmpeg",
         {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
          "color=c=0x406080:size=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) + ":rate=25:duration=2",
          "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", video.string()});
  return video;
}

// The lower third of the frame at 1 s, enlarged and turned dark on light,
// as tesseract reads best, then read as one line of French.
std::string lower_third_text(const TempDir& dir, const fs::path& video) {
  const fs::path image = dir / "lower_third.png";
  run_ok("/usr/bin/ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-ss", "1", "-i", video.string(), "-frames:v", "1",
                             "-vf", "crop=iw:ih/3:0:ih*2/3,scale=iw*3:-1,format=gray,negate", image.string()});
  auto read = run_ok("tesseract", {image.string(), "-", "-l", "fra", "--psm", "7"});
  return read.out;
}

// Mean absolute difference of two grey frames over rows [from, to).
double band_difference(const std::string& a, const std::string& b, int from, int to) {
  double sum = 0;
  for (int y = from; y < to; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const auto i = static_cast<std::size_t>(y * kWidth + x);
      sum += std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) -
                      static_cast<int>(static_cast<unsigned char>(b[i])));
    }
  }
  return sum / ((to - from) * kWidth);
}

TEST(BurnInText, braces_and_tags_of_a_translation_are_drawn_as_text_in_the_lower_third) {
  TempDir dir;
  const fs::path video = plain_video(dir);
  const std::string original = grey_frame(video, 1.0);
  ASSERT_EQ(original.size(), static_cast<std::size_t>(kWidth * kHeight));
  const std::vector<TranslatedSegment> segments = {{0.0, 2.0, "Hello", "{\\an8}<i>Bonjour</i> {commentaire}"}};

  ASSERT_TRUE(generate_burn_in_srt(segments, dir / "burn.srt"));
  auto burned = burn_subtitles(kSystemFFmpeg, video, dir / "burn.srt", dir / "burned.mp4");
  ASSERT_TRUE(burned) << burned.error().text();

  const std::string text = lower_third_text(dir, dir / "burned.mp4");
  EXPECT_NE(text.find("<i>Bonjour</i>"), std::string::npos) << text;
  EXPECT_NE(text.find("{commentaire}"), std::string::npos) << text;
  EXPECT_NE(text.find("an8}"), std::string::npos) << text;
  // Nothing was moved to the top.
  const std::string frame = grey_frame(dir / "burned.mp4", 1.0);
  EXPECT_LT(band_difference(original, frame, 0, kHeight * 2 / 3), 1.0);
  EXPECT_GT(band_difference(original, frame, kHeight * 2 / 3, kHeight), 5.0);
}

TEST(BurnInText, the_same_text_as_written_would_be_obeyed_as_markup) {
  // What the burn-in's own copy prevents: the text as the user's SubRip
  // holds it moves to the top, and the comment and tags disappear.
  TempDir dir;
  const fs::path video = plain_video(dir);
  const std::string original = grey_frame(video, 1.0);
  const std::vector<TranslatedSegment> segments = {{0.0, 2.0, "Hello", "{\\an8}<i>Bonjour</i> {commentaire}"}};

  ASSERT_TRUE(generate_srt(segments, dir / "as_written.srt"));
  ASSERT_TRUE(burn_subtitles(kSystemFFmpeg, video, dir / "as_written.srt", dir / "burned.mp4"));

  const std::string frame = grey_frame(dir / "burned.mp4", 1.0);
  EXPECT_GT(band_difference(original, frame, 0, kHeight / 3), 1.5);
  EXPECT_LT(band_difference(original, frame, kHeight * 2 / 3, kHeight), 1.0);
}

}  // namespace
}  // namespace voxadeo
