// Where long audio is cut: the frame sizes and silences FFmpeg reports, read
// back, and the cut chosen from them.

#include <gtest/gtest.h>

#include "ffmpeg/audio_pieces.hpp"
#include "ffmpeg/media.hpp"

namespace voxadeo {
namespace {

// 100 frames of 1000 samples at 1000 Hz (one per second), 100 bytes each.
AudioLayout even_layout(std::vector<Silence> silences) {
  AudioLayout layout{.sample_rate = 1000, .samples = 100000, .frames = {}, .silences = std::move(silences)};
  for (int i = 0; i < 100; ++i) layout.frames.push_back({i * 1000, 100});
  return layout;
}

TEST(AudioLayout, reads_frames_and_silences_from_ffmpegs_output) {
  const std::string framecrc =
      "#extradata 0:       34, 0xaa990d18\n#software: Lavf59.27.100\n#tb 0: 1/16000\n#media_type 0: audio\n"
      "#codec_id 0: flac\n#sample_rate 0: 16000\n#channel_layout_name 0: mono\n"
      "0,          0,          0,     1152,     1349, 0x03628bf1\n"
      "0,       1152,       1152,     1152,     1430, 0xb98dc0c7\n"
      "0,       2304,       2304,      700,       14, 0xf078c339\n";
  const std::string log =
      "size=       0kB time=00:00:00.14 bitrate=  18.8kbits/s speed= 495x    "
      "[silencedetect @ 0x55f028e0e440] silence_start: 0.05\n"
      "[silencedetect @ 0x55f028e0e440] silence_end: 0.1 | silence_duration: 0.05\n"
      "[silencedetect @ 0x55f028e0e440] silence_start: 0.15\n";
  auto layout = read_audio_layout(framecrc, log);
  ASSERT_TRUE(layout) << layout.error().message;
  EXPECT_EQ(layout->sample_rate, 16000);
  EXPECT_EQ(layout->samples, 3004);
  ASSERT_EQ(layout->frames.size(), 3U);
  EXPECT_EQ(layout->frames[1].sample, 1152);
  EXPECT_EQ(layout->frames[1].bytes, 1430U);
  // A silence still open at the end lasts to the end.
  ASSERT_EQ(layout->silences.size(), 2U);
  EXPECT_EQ(layout->silences[0].start, 800);
  EXPECT_EQ(layout->silences[0].end, 1600);
  EXPECT_EQ(layout->silences[1].start, 2400);
  EXPECT_EQ(layout->silences[1].end, 3004);

  EXPECT_FALSE(read_audio_layout("#tb 0: 1/16000\n#sample_rate 0: 16000\n", ""));
  EXPECT_FALSE(read_audio_layout("#tb 0: 1/16000\n#sample_rate 0: 16000\n0, 0, x, 1, 2, 0x0\n", ""));
}

TEST(AudioPieces, a_piece_ends_in_the_last_silence_of_its_last_tenth_else_at_the_limit) {
  // A budget of 2000 bytes: the limit falls at 20 s, the last tenth is
  // [18 s, 20 s].
  struct Case {
    const char* name;
    std::vector<Silence> silences;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {"no silence at all", {}, 20000},
      {"a silence inside the last tenth: its middle", {{18400, 19000}}, 18700},
      {"the last of two silences there", {{18100, 18300}, {19200, 19600}}, 19400},
      {"a silence before the last tenth is too early", {{5000, 9000}}, 20000},
      {"a silence across the limit: the middle of its part before", {{19000, 25000}}, 19500},
      {"a long silence reaching into the tenth: cut inside it, in the tenth", {{10000, 18600}}, 18000},
      {"a silence past the limit does not count", {{20500, 21000}}, 20000},
  };
  for (const auto& c : cases) {
    const AudioLayout layout = even_layout(c.silences);
    EXPECT_EQ(next_cut(layout, 0, layout.samples, 2000), c.want) << c.name;
  }
  // The rest fits: no cut.
  const AudioLayout layout = even_layout({});
  EXPECT_EQ(next_cut(layout, 90000, 100000, 2000), 100000);
}

TEST(AudioPieces, a_plan_covers_the_whole_audio_with_pieces_within_the_budget) {
  // The second silence falls in its piece's last fifth but not in its last
  // tenth (cut at the limit); the third is in the last tenth of the next.
  const AudioLayout layout = even_layout({{18500, 18900}, {55000, 56000}, {57500, 58500}});
  const auto spans = plan_pieces(layout, 0, layout.samples, 2000);
  ASSERT_EQ(spans, (std::vector<PieceSpan>{{0, 18700}, {18700, 39000}, {39000, 58000}, {58000, 78000},
                                           {78000, 98000}, {98000, 100000}}));
  for (const auto& span : spans) EXPECT_LE(frame_bytes(layout, span.start, span.end), 2000U);

  // Halving: two pieces of about half the bytes each, meeting in a silence
  // when one is near the middle.
  EXPECT_EQ(halve_piece(layout, {39000, 78000}), (std::vector<PieceSpan>{{39000, 57750}, {57750, 78000}}));
  EXPECT_EQ(halve_piece(layout, {0, 10000}), (std::vector<PieceSpan>{{0, 5000}, {5000, 10000}}));
}

TEST(BannerDuration, reads_the_duration_of_ffmpegs_description) {
  struct Case {
    std::string_view banner;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"Input #0, mov,mp4\n  Duration: 00:01:02.50, start: 0.000000, bitrate: 56 kb/s\n", 62.5},
      {"  Duration: 02:00:00.04, start: 0.0", 7200.04},
      {"  Duration: N/A, start: 0.000000, bitrate: N/A", std::nullopt},
      {"nothing here", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = banner_duration(c.banner);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.banner;
    if (got) {
      EXPECT_NEAR(*got, *c.want, 1e-9) << c.banner;
    }
  }
}

}  // namespace
}  // namespace voxadeo
