// The burn-in's looks, read back from the burned picture: where the text
// sits, how large it is, what is behind it, what the OCR engine reads there;
// the preview against the burned video's own frame; and the default look's
// video against the original filter's, byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "ffmpeg/burn_in_style.hpp"
#include "ffmpeg/media.hpp"
#include "subtitles/subrip_file.hpp"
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

fs::path make_video(const TempDir& dir, const std::string& source, const std::string& name) {
  const fs::path video = dir / name;
  run_ok("/usr/bin/ffmpeg", {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                             source + (source.find('=') == std::string::npos ? "=" : ":") + "size=" +
                                 std::to_string(kWidth) + "x" + std::to_string(kHeight) + ":rate=25:duration=2",
                             "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", video.string()});
  return video;
}

fs::path write_cues(const TempDir& dir, const std::string& text) {
  const fs::path srt = dir / "fr.srt";
  const std::vector<SubRipCue> cues = {{0, 2000, text}};
  EXPECT_TRUE(write_subrip_file(cues, srt));
  return srt;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What changed between two grey frames: the rows and columns where pixels
// moved by more than a little, and the grey levels found there.
struct Changed {
  int top = kHeight, bottom = -1, left = kWidth, right = -1;
  std::vector<int> levels;

  [[nodiscard]] int height() const { return bottom - top + 1; }
  // The commonest grey level of the changed pixels: the box behind the text.
  [[nodiscard]] int box_level() const {
    std::vector<int> count(256, 0);
    for (int level : levels) ++count[level];
    return static_cast<int>(std::max_element(count.begin(), count.end()) - count.begin());
  }
};

Changed changed_area(const std::string& before, const std::string& after) {
  Changed c;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const auto i = static_cast<std::size_t>(y * kWidth + x);
      const int was = static_cast<unsigned char>(before[i]);
      const int now = static_cast<unsigned char>(after[i]);
      if (std::abs(was - now) <= 6) continue;
      c.top = std::min(c.top, y);
      c.bottom = std::max(c.bottom, y);
      c.left = std::min(c.left, x);
      c.right = std::max(c.right, x);
      c.levels.push_back(now);
    }
  }
  return c;
}

// The rows [from, to) of the frame at 1 s, enlarged and dark on light, read
// as one line of French.
std::string text_in_rows(const TempDir& dir, const fs::path& video, int from, int to) {
  const fs::path image = dir / "band.png";
  run_ok("/usr/bin/ffmpeg",
         {"-nostdin", "-loglevel", "error", "-y", "-ss", "1", "-i", video.string(), "-frames:v", "1", "-vf",
          "crop=iw:" + std::to_string(to - from) + ":0:" + std::to_string(from) + ",scale=iw*3:-1,format=gray,negate",
          image.string()});
  return run_ok("tesseract", {image.string(), "-", "-l", "fra", "--psm", "7"}).out;
}

TEST(BurnInLook, each_look_puts_the_text_where_it_says_with_its_size_and_background) {
  TempDir dir;
  // A mid-grey picture: the half-transparent box shows lighter than the
  // opaque one, whose grey is its own (40) whatever lies behind.
  const fs::path video = make_video(dir, "color=c=0x808080", "plain.mp4");
  const std::string original = grey_frame(video, 1.0);
  ASSERT_EQ(original.size(), static_cast<std::size_t>(kWidth * kHeight));
  const fs::path srt = write_cues(dir, "Bonjour tout le monde");

  struct Case {
    const char* name;
    BurnInStyle style;
    bool at_top;
    bool opaque;
  };
  const Case cases[] = {
      {"default", {}, false, false},
      {"small", {.size = SubtitleSize::small}, false, false},
      {"large", {.size = SubtitleSize::large}, false, false},
      {"top", {.position = SubtitlePosition::top}, true, false},
      {"box", {.background = SubtitleBackground::box}, false, true},
      {"large top box", {SubtitleSize::large, SubtitlePosition::top, SubtitleBackground::box}, true, true},
  };
  std::map<std::string, int> heights;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir / (std::string(c.name) + ".mp4");
    auto burned = burn_subtitles(kSystemFFmpeg, video, srt, out, {}, {}, c.style);
    ASSERT_TRUE(burned) << burned.error().text();
    const Changed area = changed_area(original, grey_frame(out, 1.0));
    ASSERT_GE(area.bottom, 0) << "nothing drawn";
    if (c.at_top) {
      EXPECT_LT(area.bottom, kHeight / 3);
    } else {
      EXPECT_GT(area.top, kHeight * 2 / 3);
    }
    // Centred.
    EXPECT_NEAR((area.left + area.right) / 2, kWidth / 2, 12);
    // 40 for the opaque box; halfway to the picture's 128 for the other.
    if (c.opaque) {
      EXPECT_NEAR(area.box_level(), 40, 4);
    } else {
      EXPECT_NEAR(area.box_level(), 84, 8);
    }
    const std::string text =
        c.at_top ? text_in_rows(dir, out, 0, kHeight / 3) : text_in_rows(dir, out, kHeight * 2 / 3, kHeight);
    EXPECT_NE(text.find("Bonjour tout le monde"), std::string::npos) << text;
    heights[c.name] = area.height();
  }
  EXPECT_LT(heights["small"], heights["default"]);
  EXPECT_LT(heights["default"], heights["large"]);
}

// SSIM of two pictures as FFmpeg's ssim filter gives it ("All:0.99…").
double ssim(const fs::path& a, const fs::path& b) {
  const auto run =
      run_ok("/usr/bin/ffmpeg", {"-nostdin", "-i", a.string(), "-i", b.string(), "-lavfi",
                                 "[0:v]format=yuv420p[a];[1:v]format=yuv420p[b];[a][b]ssim", "-f", "null", "-"});
  const auto at = run.err.rfind("All:");
  if (at == std::string::npos) return 0.0;
  return std::stod(run.err.substr(at + 4));
}

TEST(BurnInLook, the_preview_is_the_burned_video_s_frame_at_the_same_time) {
  TempDir dir;
  const fs::path video = make_video(dir, "testsrc2", "pattern.mp4");
  const fs::path srt = write_cues(dir, "Deux lignes pour voir\nla boîte entière");
  for (const BurnInStyle& style :
       {BurnInStyle{}, BurnInStyle{SubtitleSize::large, SubtitlePosition::top, SubtitleBackground::box}}) {
    SCOPED_TRACE(subtitle_force_style(style));
    const fs::path out = dir / "burned.mp4";
    ASSERT_TRUE(burn_subtitles(kSystemFFmpeg, video, srt, out, {}, {}, style));
    // Between two frames: both sides take the first frame after it.
    constexpr double kAt = 1.02;
    auto preview = render_burn_in_frame(kSystemFFmpeg, video, srt, kAt, style);
    ASSERT_TRUE(preview) << preview.error().message;
    ASSERT_TRUE(preview->starts_with("\xFF\xD8")) << "not a JPEG";
    std::ofstream(dir / "preview.jpg", std::ios::binary) << *preview;
    run_ok("/usr/bin/ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-ss", "1.02", "-i", out.string(), "-frames:v",
                               "1", (dir / "output.png").string()});
    EXPECT_GE(ssim(dir / "preview.jpg", dir / "output.png"), 0.99);
    // And not merely any frame of the video: without the subtitles it
    // differs more.
    run_ok("/usr/bin/ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-ss", "1.02", "-i", video.string(), "-frames:v",
                               "1", (dir / "source.png").string()});
    EXPECT_LT(ssim(dir / "source.png", dir / "output.png"), ssim(dir / "preview.jpg", dir / "output.png"));
  }
  EXPECT_TRUE(jpeg_data_url("\xFF\xD8\xFF").starts_with("data:image/jpeg;base64,/9j/"));
}

TEST(BurnInLook, the_default_look_burns_the_same_bytes_as_the_original_filter) {
  TempDir dir;
  const fs::path video = make_video(dir, "testsrc2", "pattern.mp4");
  const fs::path srt = write_cues(dir, "Toujours le même style");
  ASSERT_TRUE(burn_subtitles(kSystemFFmpeg, video, srt, dir / "now.mp4"));
  // The filter as it was written before there were looks, with the same
  // command line.
  const std::string original_filter =
      "crop=trunc(iw/2)*2:trunc(ih/2)*2:0:0,subtitles=filename='" + srt.string() +
      "':force_style='FontName=Arial,FontSize=24,PrimaryColour=&H00FFFFFF,OutlineColour=&H80282828,"
      "BackColour=&H80282828,BorderStyle=3,Outline=8,Shadow=0,Alignment=2,MarginV=36'";
  run_ok("/usr/bin/ffmpeg",
         {"-y", "-i", video.string(), "-vf", original_filter, "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt",
          "yuv420p", "-c:a", "aac", "-b:a", "192k", (dir / "before.mp4").string()});
  const std::string now = read_file(dir / "now.mp4");
  ASSERT_FALSE(now.empty());
  EXPECT_TRUE(now == read_file(dir / "before.mp4")) << "the default look's video changed";
}

}  // namespace
}  // namespace voxadeo
