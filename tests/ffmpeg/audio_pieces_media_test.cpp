// Long audio's pieces with Debian's FFmpeg: the silences noted during the
// extraction, the FLAC frames read from the file against FFmpeg's own
// reading, and pieces written at exact samples.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/piecewise_transcription.hpp"
#include "ffmpeg/audio_pieces.hpp"
#include "ffmpeg/media.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

using namespace testing;
namespace fs = std::filesystem;

const FFmpegManager kSystemFFmpeg{.path = "/usr/bin/ffmpeg", .is_system = true};

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// (first sample, bytes) of every frame as FFmpeg's demuxer reads them.
std::vector<std::pair<std::int64_t, std::uint64_t>> ffmpegs_frames(const fs::path& flac) {
  const auto run = run_ok("/usr/bin/ffmpeg",
                          {"-nostdin", "-loglevel", "error", "-i", flac.string(), "-c", "copy", "-f", "framecrc", "-"});
  std::vector<std::pair<std::int64_t, std::uint64_t>> frames;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    long long stream = 0, dts = 0, pts = 0, duration = 0, size = 0;
    if (std::sscanf(line.c_str(), "%lld, %lld, %lld, %lld, %lld", &stream, &dts, &pts, &duration, &size) == 5) {
      frames.emplace_back(pts, static_cast<std::uint64_t>(size));
    }
  }
  return frames;
}

TEST(AudioPiecesMedia, the_extraction_notes_silences_and_the_frames_read_as_ffmpeg_reads_them) {
  TempDir dir;
  // Characters that mean something in a filter graph, in the report's path.
  const fs::path folder = dir / "a talk, [day 1]: it's; done";
  fs::create_directories(folder);
  const fs::path video = folder / "tone.mkv";
  // 2 s of tone, 1.5 s of silence, 2 s of tone.
  run_ok("/usr/bin/ffmpeg",
         {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
          "aevalsrc='if(between(t,2,3.5),0,0.5*sin(2*PI*440*t))':s=22050:d=5.5", "-c:a", "pcm_s16le", video.string()});
  const fs::path audio = folder / "audio.flac";
  auto done = extract_audio(kSystemFFmpeg, video, audio, {}, {}, silences_beside(audio));
  ASSERT_TRUE(done) << done.error().text();

  auto layout = scan_audio(kSystemFFmpeg, audio);
  ASSERT_TRUE(layout) << layout.error().message;
  EXPECT_EQ(layout->sample_rate, 16000);
  EXPECT_EQ(layout->samples, 88000);
  ASSERT_EQ(layout->silences.size(), 1U);
  EXPECT_NEAR(layout->silences[0].start, 32000, 160);
  EXPECT_NEAR(layout->silences[0].end, 56000, 160);

  std::vector<std::pair<std::int64_t, std::uint64_t>> ours;
  for (const auto& frame : layout->frames) ours.emplace_back(frame.sample, frame.bytes);
  EXPECT_EQ(ours, ffmpegs_frames(audio));
  std::uint64_t total = 0;
  for (const auto& frame : layout->frames) total += frame.bytes;
  // The frames cover the file from the end of its metadata to its end.
  EXPECT_EQ(total, fs::file_size(audio) - layout->frames.front().offset);

  // 16-bit samples, as speech recognisers take them.
  const auto probe = run_ok("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=sample_fmt", "-of",
                                                 "default=nw=1:nk=1", audio.string()});
  EXPECT_EQ(probe.out, "s16\n");

  // Without the extraction's report, a pass of its own finds the same.
  fs::remove(silences_beside(audio));
  auto again = scan_audio(kSystemFFmpeg, audio);
  ASSERT_TRUE(again) << again.error().message;
  ASSERT_EQ(again->silences.size(), 1U);
  EXPECT_NEAR(again->silences[0].start, layout->silences[0].start, 160);
}

// Raw 16-bit samples of a FLAC file, decoded by FFmpeg with every
// checksum checked.
std::string decoded(const fs::path& flac) {
  return run_ok("/usr/bin/ffmpeg",
                {"-nostdin", "-v", "error", "-err_detect", "crccheck+explode", "-i", flac.string(), "-f", "s16le", "-"})
      .out;
}

TEST(AudioPiecesMedia, pieces_hold_exactly_their_samples_and_join_into_the_whole) {
  TempDir dir;
  const fs::path audio = dir / "audio.flac";
  // Long enough for frame numbers of two bytes and more.
  run_ok("/usr/bin/ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                             "anoisesrc=color=pink:amplitude=0.3:sample_rate=16000:duration=20", "-c:a", "flac",
                             "-sample_fmt", "s16", audio.string()});
  auto layout = scan_audio(kSystemFFmpeg, audio);
  ASSERT_TRUE(layout) << layout.error().message;
  ASSERT_GT(layout->frames.size(), 200U);
  const auto at = [&](std::size_t frame) { return layout->frames[frame].sample; };
  const std::vector<PieceSpan> spans = {{0, at(3)}, {at(3), at(150)}, {at(150), layout->samples}};
  const std::vector<fs::path> paths = {dir / "p1.flac", dir / "p2.flac", dir / "p3.flac"};
  auto written = write_pieces(audio, *layout, spans, paths);
  ASSERT_TRUE(written) << written.error().message;

  std::string joined;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    auto piece = read_flac_frames(contents(paths[i]));
    ASSERT_TRUE(piece) << piece.error().message;
    EXPECT_EQ(piece->samples, spans[i].end - spans[i].start) << paths[i];
    EXPECT_EQ(piece->sample_rate, 16000);
    const std::string samples = decoded(paths[i]);
    EXPECT_EQ(samples.size(), static_cast<std::size_t>(spans[i].end - spans[i].start) * 2) << paths[i];
    joined += samples;
  }
  EXPECT_TRUE(joined == decoded(audio)) << "the pieces do not join into the whole";
  EXPECT_FALSE(write_pieces(audio, *layout, {{at(3) + 1, at(9)}}, {dir / "odd.flac"}));
}

// 3 s of noise as the extraction writes it (16 kHz mono, 16-bit FLAC).
fs::path noise_flac(const fs::path& dir, double seconds = 3.0) {
  const fs::path audio = dir / "noise.flac";
  run_ok("/usr/bin/ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                             "anoisesrc=color=pink:amplitude=0.3:sample_rate=16000:duration=" + std::to_string(seconds),
                             "-c:a", "flac", "-sample_fmt", "s16", audio.string()});
  return audio;
}

void write_bytes(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Real FFmpeg output with a few bytes edited: each file is refused with its
// reason (the mapping is never read past its end, and a lost frame number
// no longer makes the rest of the stream one uncuttable "frame").
TEST(AudioPiecesMedia, flac_files_whose_structure_lies_are_refused_with_a_reason) {
  TempDir dir;
  const fs::path audio = noise_flac(dir.path());
  const std::string good = contents(audio);
  auto layout = read_flac_frames(good);
  ASSERT_TRUE(layout) << layout.error().message;
  ASSERT_GT(layout->frames.size(), 10U);
  const auto without_frame = [&](std::size_t i) {
    const AudioFrame& f = layout->frames[i];
    return good.substr(0, f.offset) + good.substr(f.offset + f.bytes);
  };
  // The last metadata block's 24-bit length, made to run far past the end.
  std::string past_end = good;
  for (std::size_t at = 4;;) {
    const bool last = (static_cast<unsigned char>(past_end[at]) & 0x80) != 0;
    if (last) {
      past_end[at + 1] = '\x7F';
      past_end[at + 2] = '\xFF';
      past_end[at + 3] = '\xF0';
      break;
    }
    at += 4 + ((static_cast<unsigned char>(past_end[at + 1]) << 16) |
               (static_cast<unsigned char>(past_end[at + 2]) << 8) | static_cast<unsigned char>(past_end[at + 3]));
  }
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"metadata block past the end", past_end, "Truncated FLAC metadata: a block runs past the end of the file"},
      {"first frame numbered 1", without_frame(0), "FLAC frames out of sequence: the first frame is not numbered 0"},
      {"frame 5 missing", without_frame(5), "FLAC frames out of sequence: a frame number is missing"},
      {"last frames missing", good.substr(0, layout->frames[8].offset),
       "FLAC frames out of sequence: a frame number is missing"},
  };
  for (const auto& c : cases) {
    const fs::path file = dir / "edited.flac";
    write_bytes(file, c.bytes);
    auto scanned = scan_audio(kSystemFFmpeg, file);
    ASSERT_FALSE(scanned) << c.name;
    EXPECT_EQ(scanned.error().message, c.error) << c.name;
  }

  // Through the cutting: the run fails with the reason and sends nothing.
  const fs::path run_dir = dir / "run";
  fs::create_directories(run_dir);
  write_bytes(run_dir / "audio.flac", without_frame(5));
  std::atomic<int> uploads = 0;
  const UploadAudio upload = [&](const fs::path&, std::stop_token) -> ServiceResult<std::vector<TranscriptionSegment>> {
    ++uploads;
    return std::vector<TranscriptionSegment>{};
  };
  auto transcribed = transcribe_in_pieces(kSystemFFmpeg, run_dir / "audio.flac", upload, {.max_upload_bytes = 20000});
  ASSERT_FALSE(transcribed);
  EXPECT_EQ(transcribed.error().text(),
            "Failed to read the audio for cutting: FLAC frames out of sequence: a frame number is missing");
  EXPECT_EQ(uploads.load(), 0);
}

// A service that refuses every piece as too large: halving goes down to a
// single frame and then fails, rather than sending that frame for ever.
TEST(AudioPiecesMedia, halving_a_refused_piece_shrinks_it_or_fails) {
  TempDir dir;
  const fs::path audio = noise_flac(dir.path());
  std::atomic<int> uploads = 0;
  const UploadAudio refuse = [&](const fs::path&, std::stop_token) -> ServiceResult<std::vector<TranscriptionSegment>> {
    // Far more than halving ten pieces down to frames can take.
    if (++uploads > 5000) return std::unexpected(ServiceError("still sending after 5000 uploads"));
    return std::unexpected(ServiceError("Transcription failed: 413 Payload Too Large").with_http_status(413));
  };
  auto transcribed = transcribe_in_pieces(kSystemFFmpeg, audio, refuse,
                                          {.max_upload_bytes = 30000, .min_piece_seconds = 0.0, .parallel = 2});
  ASSERT_FALSE(transcribed);
  EXPECT_TRUE(transcribed.error().text().starts_with("A piece of the audio cannot be cut any smaller ("))
      << transcribed.error().text();
  EXPECT_LT(uploads.load(), 5000);
}

// Whatever a worker meets, the caller gets a failure to show: nothing thrown
// leaves the uploading threads.
TEST(AudioPiecesMedia, an_upload_that_throws_fails_the_transcription_readably) {
  TempDir dir;
  const fs::path audio = noise_flac(dir.path());
  const UploadAudio throwing = [](const fs::path&,
                                  std::stop_token) -> ServiceResult<std::vector<TranscriptionSegment>> {
    throw std::out_of_range("stod");
  };
  auto transcribed = transcribe_in_pieces(kSystemFFmpeg, audio, throwing, {.max_upload_bytes = 30000});
  ASSERT_FALSE(transcribed);
  EXPECT_EQ(transcribed.error().text(), "Transcription task failed: stod");
}

}  // namespace
}  // namespace voxadeo
