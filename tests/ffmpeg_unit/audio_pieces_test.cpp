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
  for (int i = 0; i < 100; ++i) layout.frames.push_back({i * 1000, 100, static_cast<std::uint64_t>(i) * 100});
  return layout;
}

TEST(AudioLayout, reads_silences_from_ffmpegs_log_and_from_its_metadata_print) {
  // At 1000 samples per second; a silence still open at the end lasts to
  // the end (10 s here).
  const std::vector<Silence> want = {{50, 100}, {2500, 10000}};
  const std::string log =
      "size=       0kB time=00:00:00.14 bitrate=  18.8kbits/s speed= 495x    "
      "[silencedetect @ 0x55f028e0e440] silence_start: 0.05\n"
      "[silencedetect @ 0x55f028e0e440] silence_end: 0.1 | silence_duration: 0.05\n"
      "[silencedetect @ 0x55f028e0e440] silence_start: 2.5\n";
  const std::string print =
      "frame:42   pts:60986   pts_time:3.81163\nlavfi.silence_start=0.05\n"
      "frame:54   pts:95984   pts_time:5.999\nlavfi.silence_end=0.1\nlavfi.silence_duration=0.05\n"
      "frame:97   pts:159170  pts_time:9.94813\nlavfi.silence_start=2.5\n";
  for (const auto& report : {log, print}) {
    const auto got = read_silences(report, 1000, 10000);
    ASSERT_EQ(got.size(), want.size()) << report;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].start, want[i].start) << report;
      EXPECT_EQ(got[i].end, want[i].end) << report;
    }
  }
  EXPECT_TRUE(read_silences("silence_end: 2.0\nnothing else\n", 1000, 10000).empty());
  EXPECT_FALSE(read_flac_frames("RIFF....WAVEfmt "));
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
  // Cuts go back to the start of their frame (here every 1000 samples). The
  // second silence ends just where its piece's last tenth begins (too
  // early); the third is inside it.
  const AudioLayout layout = even_layout({{18500, 18900}, {55000, 56000}, {57500, 58500}});
  const auto spans = plan_pieces(layout, 0, layout.samples, 2000);
  ASSERT_EQ(spans, (std::vector<PieceSpan>{
                       {0, 18000}, {18000, 38000}, {38000, 57000}, {57000, 77000}, {77000, 97000}, {97000, 100000}}));
  for (const auto& span : spans) EXPECT_LE(frame_bytes(layout, span.start, span.end), 2000U);

  // Halving: two pieces of about half the bytes each, meeting in a silence
  // when one is near the middle.
  EXPECT_EQ(halve_piece(layout, {38000, 78000}), (std::vector<PieceSpan>{{38000, 57000}, {57000, 78000}}));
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
