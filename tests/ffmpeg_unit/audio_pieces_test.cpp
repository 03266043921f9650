// Where long audio is cut: the frame sizes and silences FFmpeg reports, read
// back, and the cut chosen from them.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ffmpeg/audio_pieces.hpp"
#include "ffmpeg/media.hpp"
#include "support/temp_dir.hpp"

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

// A hand-made FLAC stream: mono, 16 bits, 16 kHz, 192 samples a frame, each
// frame one verbatim subframe, its CRCs right.
constexpr std::int64_t kBlock = 192;
constexpr std::size_t kFrameBytes = 6 + 1 + 2 * kBlock + 2;

std::uint8_t crc8_of(std::string_view bytes) {
  std::uint8_t crc = 0;
  for (const char c : bytes) {
    crc ^= static_cast<std::uint8_t>(c);
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

std::uint16_t crc16_of(std::string_view bytes) {
  std::uint16_t crc = 0;
  for (const char c : bytes) {
    crc ^= static_cast<std::uint16_t>(static_cast<std::uint8_t>(c) << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
    }
  }
  return crc;
}

// A frame header up to its CRC-8 included (numbers below 128).
std::string frame_header(int number) {
  std::string header = {'\xFF', '\xF8', '\x10', '\x00', static_cast<char>(number)};
  header += static_cast<char>(crc8_of(header));
  return header;
}

// Frame `number` whose samples start with `data`.
std::string flac_frame(int number, std::string data = {}) {
  data.resize(2 * kBlock, '\x11');
  std::string frame = frame_header(number) + '\x02' + data;
  const std::uint16_t crc = crc16_of(frame);
  frame += static_cast<char>(crc >> 8);
  frame += static_cast<char>(crc & 0xFF);
  return frame;
}

std::string flac_stream(const std::vector<std::string>& frames, std::int64_t samples) {
  std::string info(34, '\0');
  info[1] = info[3] = static_cast<char>(kBlock);
  info[10] = '\x03';  // 16000 Hz, mono, 16 bits
  info[11] = '\xE8';
  info[13] = '\xF0';
  for (int i = 0; i < 4; ++i) info[14 + i] = static_cast<char>((samples >> (8 * (3 - i))) & 0xFF);
  std::string stream = "fLaC" + std::string("\x80\x00\x00\x22", 4) + info;
  for (const auto& frame : frames) stream += frame;
  return stream;
}

// The reader took a frame to end at the next number's header alone: a
// repeated or damaged frame passed as the data of the frame before, and a
// piece, its frames numbered from 0 again, then read as another stream (the
// fuzzer's find, kept in its corpus, has frames repeated and damaged).
TEST(AudioPieces, a_stream_with_frames_repeated_or_damaged_is_refused) {
  const auto frames = [](std::vector<int> numbers) {
    std::vector<std::string> out;
    for (const int n : numbers) out.push_back(flac_frame(n));
    return out;
  };
  std::vector<std::string> damaged = frames({0, 1, 2, 3});
  damaged[1][100] = '\x22';
  const std::string whole = flac_stream(frames({0, 1, 2, 3}), 4 * kBlock);
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"frames 0 and 1 repeated", flac_stream(frames({0, 1, 0, 1, 2, 3}), 4 * kBlock),
       "FLAC frames out of sequence: a frame number is repeated"},
      {"frame 1 after frame 2", flac_stream(frames({0, 1, 2, 1, 3}), 4 * kBlock),
       "FLAC frames out of sequence: a frame number is repeated"},
      {"a sample of frame 1 changed", flac_stream(damaged, 4 * kBlock),
       "Damaged FLAC frame: its checksum does not match"},
      {"the last frame cut short", whole.substr(0, whole.size() - 10),
       "Damaged FLAC frame: its checksum does not match"},
      {"the fuzzer's find", testing::read_file(VOXADEO_SOURCE_DIR "/fuzz/corpus/flac_frames/piece_sample_count"),
       "Damaged FLAC frame: its checksum does not match"},
  };
  ASSERT_TRUE(read_flac_frames(whole));
  for (const auto& c : cases) {
    const auto layout = read_flac_frames(c.bytes);
    ASSERT_FALSE(layout) << c.name;
    EXPECT_EQ(layout.error().message, c.error) << c.name;
  }
}

// The header of frame 3 inside frame 3's samples starts the next frame of
// a piece that begins at frame 1; the header of frame 5 inside frame 4's,
// the next frame of the stream itself. Neither ends a frame: no footer
// before it comes right.
TEST(AudioPieces, a_header_inside_a_frames_samples_starts_no_frame_in_the_stream_or_its_pieces) {
  std::vector<std::string> frames;
  for (int i = 0; i < 6; ++i) frames.push_back(flac_frame(i));
  frames[3] = flac_frame(3, "\x12\x34" + frame_header(3));
  frames[4] = flac_frame(4, "\x56\x78\x9A" + frame_header(5));
  const std::string bytes = flac_stream(frames, 6 * kBlock);
  auto layout = read_flac_frames(bytes);
  ASSERT_TRUE(layout) << layout.error().message;
  ASSERT_EQ(layout->frames.size(), 6U);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(layout->frames[i].offset, 42 + i * kFrameBytes) << i;
    EXPECT_EQ(layout->frames[i].bytes, kFrameBytes) << i;
  }

  testing::TempDir dir;
  testing::write_file(dir / "audio.flac", bytes);
  const std::vector<PieceSpan> spans = {{0, kBlock}, {kBlock, 6 * kBlock}};
  const std::vector<std::filesystem::path> paths = {dir / "piece-0.flac", dir / "piece-1.flac"};
  ASSERT_TRUE(write_pieces(dir / "audio.flac", *layout, spans, paths));
  for (std::size_t k = 0; k < spans.size(); ++k) {
    const auto piece = read_flac_frames(testing::read_file(paths[k]));
    ASSERT_TRUE(piece) << k << ": " << piece.error().message;
    EXPECT_EQ(piece->samples, spans[k].end - spans[k].start) << k;
    EXPECT_EQ(static_cast<std::int64_t>(piece->frames.size()) * kBlock, spans[k].end - spans[k].start) << k;
    for (const auto& frame : piece->frames) EXPECT_EQ(frame.bytes, kFrameBytes) << k;
  }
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
