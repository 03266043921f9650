/*
 * Runs the media operations on real clips with the system's FFmpeg, and on shell scripts that
 * stand in for it where a test needs a chosen error text, exit code or hang. Results are judged
 * from outside: ffprobe describes the streams, grey frames compare the picture, and error texts
 * and log lines are matched to the letter or by prefix. The scripts leave traces in the test's
 * temporary folder, such as a line per start or the output name they were given, which the test
 * reads back afterwards. Tests share the clips of test_media() and put what they write in a
 * TempDir of their own.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "ffmpeg/media.hpp"
#include "ffmpeg_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

using namespace testing;
using Json = nlohmann::json;

// The real binary, for tests that look at actual media. Tests that need a certain failure build
// their own manager around a script or a path that does not exist.
const FFmpegManager kSystemFFmpeg{.path = "/usr/bin/ffmpeg", .is_system = true};

// Returns an object with a "streams" array and a "format" object. ffprobe prints sample_rate and
// duration as JSON strings but channels as a number, which is why callers compare with "16000",
// pass durations through std::stod, and compare channels with a plain 1.
Json probe(const fs::path& file) {
  auto run = run_ok("/usr/bin/ffprobe", {"-v", "error", "-show_entries",
                                         "stream=codec_type,codec_name,sample_rate,channels:format=duration", "-of",
                                         "json", file.string()});
  return Json::parse(run.out);
}

TEST(ExtractAudio, writes_mono_16_khz_flac_from_every_container_over_an_existing_file) {
  const auto& media = test_media();
  TempDir dir;
  for (const auto& video : {media.speech_mp4, media.speech_mov, media.speech_mkv, media.speech_avi}) {
    // substr(1) drops the dot of the extension, so ".mp4" gives "mp4 audio.flac": one output per
    // container, with a space in its name.
    const fs::path out = dir / (video.extension().string().substr(1) + " audio.flac");
    // The output exists before the extraction starts, so FFmpeg must be told to overwrite it. Were
    // this text left in place, the probe below would find no FLAC stream.
    write_file(out, "stale content that must be replaced");
    auto done = extract_audio(kSystemFFmpeg, video, out);
    ASSERT_TRUE(done) << video << ": " << done.error().text();
    const Json info = probe(out);
    ASSERT_EQ(info["streams"].size(), 1u) << video;
    const Json& stream = info["streams"][0];
    EXPECT_EQ(stream["codec_name"], "flac") << video;
    EXPECT_EQ(stream["sample_rate"], "16000") << video;
    EXPECT_EQ(stream["channels"], 1) << video;
    // A lower bound is enough here: it catches an extraction that stopped early without tying the
    // test to the clip's exact length.
    EXPECT_GT(std::stod(info["format"]["duration"].get<std::string>()), 2.0) << video;
  }
}

TEST(ExtractAudio, takes_only_the_first_of_several_audio_tracks) {
  TempDir dir;
  ASSERT_TRUE(extract_audio(kSystemFFmpeg, test_media().two_tracks_mkv, dir / "first.flac"));
  const double seconds = std::stod(probe(dir / "first.flac")["format"]["duration"].get<std::string>());
  // The tolerance separates the outcomes: the first track alone gives about 2 s, while the second
  // track, or a mix of both, would give about 4 s.
  EXPECT_NEAR(seconds, 2.0, 0.2) << "the 2 s track comes first, the 4 s one second";
}

TEST(ExtractAudio, fails_with_the_exact_texts) {
  TempDir dir;
  struct Case {
    const char* what;
    // Each case brings its own manager, because some need the real FFmpeg and others one that
    // cannot be started.
    FFmpegManager ffmpeg;
    fs::path video;
    fs::path out;
    std::string want;
  };
  // The order of checks shows in the last two cases: their FFmpeg does not exist either, yet the
  // path error is the one reported, so paths are checked before anything is started. The byte 0xFF
  // cannot occur in UTF-8, and 0xC3 must be followed by a byte from 0x80 to 0xBF, which "(" (0x28)
  // is not. The path error also comes without the "Audio extraction failed: " prefix that the
  // others carry.
  const Case cases[] = {
      {"video without audio", kSystemFFmpeg, test_media().silent_mp4, dir / "a.flac",
       "Audio extraction failed: FFmpeg process failed"},
      {"unreadable input", kSystemFFmpeg, dir / "missing.mp4", dir / "b.flac",
       "Audio extraction failed: FFmpeg process failed"},
      {"FFmpeg removed from disk",
       {.path = dir / "gone/ffmpeg", .is_system = false},
       test_media().speech_mp4,
       dir / "c.flac",
       "Audio extraction failed: Failed to execute FFmpeg: No such file or directory"},
      {"video path not UTF-8",
       {.path = dir / "gone/ffmpeg"},
       dir / "bad\xff.mp4",
       dir / "d.flac",
       "Invalid UTF-8 in path"},
      {"output path not UTF-8",
       {.path = dir / "gone/ffmpeg"},
       test_media().speech_mp4,
       dir / "bad\xc3(.flac",
       "Invalid UTF-8 in path"},
  };
  for (const auto& c : cases) {
    auto done = extract_audio(c.ffmpeg, c.video, c.out);
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error().text(), c.want) << c.what;
  }
}

TEST(ExtractAudio, leaves_the_callers_standard_input_unread) {
  // FFmpeg takes keys from its standard input; a "q" waiting there would stop
  // the extraction early and still exit 0.
  int fds[2];
  // The test process's own standard input is replaced by this pipe, since a child process inherits
  // descriptor 0 unless it is given another one.
  ASSERT_EQ(::pipe(fds), 0);
  // Kept so that the original standard input can be put back before the checks; later tests run in
  // the same process.
  const int saved_stdin = ::dup(STDIN_FILENO);
  // Written before the extraction starts, so the key is already waiting when FFmpeg opens. A pipe
  // buffers two bytes without a reader, so this does not block.
  ASSERT_EQ(::write(fds[1], "q\n", 2), 2);
  ::dup2(fds[0], STDIN_FILENO);

  TempDir dir;
  auto done = extract_audio(kSystemFFmpeg, test_media().speech_mp4, dir / "speech.flac");

  // The write end is still open in this process, so reading an emptied pipe would wait forever.
  // With O_NONBLOCK the read returns -1 instead and the test fails with a plain message. The
  // buffer is zeroed so that it can be compared even then.
  char buf[4] = {};
  ::fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK);
  const ssize_t still_there = ::read(STDIN_FILENO, buf, sizeof buf);
  ::dup2(saved_stdin, STDIN_FILENO);
  ::close(saved_stdin);
  ::close(fds[0]);
  ::close(fds[1]);

  // Checked only after standard input is restored: ASSERT returns from the test at once and would
  // skip the clean-up above.
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(still_there, 2);
  EXPECT_EQ(std::string(buf, 2), "q\n");
}

TEST(AudioStartOffset, tells_how_long_after_the_picture_the_sound_starts) {
  const auto& media = test_media();
  struct Case {
    fs::path video;
    double want;
  };
  // The offset counts from the picture's start. Sound that begins 1.5 s after it gives 1.5, while
  // a picture that begins after the sound gives 0.0 rather than a negative number, as does a file
  // with no picture at all.
  const Case cases[] = {
      {media.speech_mp4, 0.0},     {media.speech_avi, 0.0},       {media.speech_mkv, 0.0},
      {media.late_sound_mp4, 1.5}, {media.late_picture_mp4, 0.0}, {media.sound_only_m4a, 0.0},
  };
  for (const auto& c : cases) {
    auto offset = audio_start_offset(kSystemFFmpeg, c.video);
    ASSERT_TRUE(offset) << c.video << ": " << offset.error().message;
    // AAC's first frame may start a frame (about 50 ms) early.
    EXPECT_NEAR(*offset, c.want, 0.06) << c.video;
  }
  // Having no sound is an error, not an offset of 0.0, so callers can tell it from sound that
  // starts with the picture.
  auto no_sound = audio_start_offset(kSystemFFmpeg, media.silent_mp4);
  ASSERT_FALSE(no_sound);
  EXPECT_TRUE(no_sound.error().message.starts_with("FFmpeg failed: ")) << no_sound.error().message;
  // The colon makes this name look like a URL with the scheme "a" to FFmpeg; as a relative path it
  // is refused beforehand. The message is the bare reason, with no operation named in front of it.
  auto relative = audio_start_offset(kSystemFFmpeg, "a:b.mp4");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message, "Path must be absolute: \"a:b.mp4\"");
}

TEST(SoundStartAndDuration, gives_the_offset_and_the_files_own_duration_from_the_same_runs) {
  const auto& media = test_media();
  // Covers sound from the start, late sound, a longer clip and a file without a picture. The
  // combined call must agree with the two single calls on all four.
  for (const auto& video : {media.speech_mp4, media.late_sound_mp4, media.long_mp4, media.sound_only_m4a}) {
    auto found = sound_start_and_duration(kSystemFFmpeg, video);
    ASSERT_TRUE(found) << video << ": " << found.error().message;
    auto offset = audio_start_offset(kSystemFFmpeg, video);
    auto duration = media_duration(kSystemFFmpeg, video);
    ASSERT_TRUE(offset && duration) << video;
    EXPECT_DOUBLE_EQ(found->offset, *offset) << video;
    // The duration is an optional inside a successful result, so it must be checked before it is
    // dereferenced on the next line.
    ASSERT_TRUE(found->duration) << video;
    EXPECT_DOUBLE_EQ(*found->duration, *duration) << video;
  }
  // Without sound the whole result is an error, not a duration with a missing offset.
  EXPECT_FALSE(sound_start_and_duration(kSystemFFmpeg, media.silent_mp4));
}

// The extraction reads its duration at each report, as late as it comes:
// nothing is reported while it is unknown or under ten seconds.
TEST(ExtractAudio, reports_nothing_against_an_unknown_or_short_duration) {
  TempDir dir;
  // The two values sit on the quiet side of the rule in different ways: nothing known yet, and a
  // known 5 s, which is below the ten-second limit.
  for (const std::optional<double> duration : {std::optional<double>(), std::optional<double>(5.0)}) {
    int reports = 0;
    // The last argument is a callback, so the duration may become known while FFmpeg is already
    // running. It answers with the value under test, not the real length: long_mp4 lasts 20 s and
    // would be reported on if its own duration were used.
    auto done = extract_audio(
        kSystemFFmpeg, test_media().long_mp4, dir / "audio.flac", {}, [&](double) { ++reports; }, {},
        [&] { return duration; });
    ASSERT_TRUE(done) << done.error().text();
    // value_or(-1.0) names the unknown case as -1 in the failure message.
    EXPECT_EQ(reports, 0) << duration.value_or(-1.0);
    // The missing reports must not come from an extraction that did nothing, so the output has to
    // hold data.
    EXPECT_GT(fs::file_size(dir / "audio.flac"), 0U);
  }
}

// Mean absolute difference of two grey frames over rows [from, to).
double band_difference(const std::string& a, const std::string& b, int from, int to) {
  // Must match the width of the frames passed in, which hold one byte per pixel, row after row.
  // Both strings need at least to * 320 bytes: for rows up to 225 that is 72000 of the 76800 in a
  // 320 by 240 frame.
  constexpr int width = 320;
  double sum = 0;
  for (int y = from; y < to; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto i = static_cast<std::size_t>(y * width + x);
      // Going through unsigned char keeps bright pixels positive. Where char is signed, 200 would
      // read as -56, and its distance from 100 would come out as 156 instead of 100.
      sum += std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) -
                      static_cast<int>(static_cast<unsigned char>(b[i])));
    }
  }
  // Divides by the number of pixels in the band, 45 * 320 = 14400 for rows 180 to 225, so limits
  // mean the same for bands of any height. `to` must be greater than `from`.
  return sum / ((to - from) * width);
}

TEST(BurnSubtitles, burns_the_subtitle_into_the_picture_for_folders_users_really_name) {
  const auto& media = test_media();
  const std::string original = grey_frame(media.speech_mp4, 1.0);
  // Confirms one byte per pixel at 320 by 240, which band_difference relies on when it indexes the
  // string.
  ASSERT_EQ(original.size(), 320u * 240u);
  TempDir root;
  // The subtitle path travels inside an FFmpeg filter string, where quotes, colons, brackets,
  // commas, semicolons, equals signs and backslashes have a meaning of their own. These folders
  // put them all in the path, alone and mixed, along with accents and an emoji. "back\\slash" is a
  // single backslash on disk.
  const char* folders[] = {
      "Director's cut: (v2) [fr]",  "plain",
      "colon: [brackets] (parens)", "comma, semicolon; equals= percent% é 🎬",
      "back\\slash and 'quotes'",   "it's a=b, c; d% é 🎬",
  };
  for (const char* folder : folders) {
    const fs::path dir = root / folder;
    fs::create_directories(dir);
    fs::copy_file(media.srt, dir / "sous-titres.srt");
    const fs::path out = dir / "vidéo_fr.mp4";
    auto done = burn_subtitles(kSystemFFmpeg, media.speech_mp4, dir / "sous-titres.srt", out);
    ASSERT_TRUE(done) << folder << ": " << done.error().text();

    const Json info = probe(out);
    // Picture and sound both have to survive the burn. The next check takes the sound as the
    // second stream, so the count is asserted first.
    ASSERT_EQ(info["streams"].size(), 2u) << folder;
    EXPECT_EQ(info["streams"][1]["codec_name"], "aac") << folder;

    const std::string burned = grey_frame(out, 1.0);
    ASSERT_EQ(burned.size(), original.size()) << folder;
    // The box and text sit at the bottom centre; the top of the picture only
    // differs by re-encoding noise.
    EXPECT_GT(band_difference(original, burned, 180, 225), 10.0) << folder;
    // The limits lie well apart: over 10 grey levels where the subtitle is drawn, under 3 where
    // nothing is. A burn that drew nothing, or that changed the whole picture, fails one of the
    // two.
    EXPECT_LT(band_difference(original, burned, 0, 100), 3.0) << folder;
  }
}

// Without a duration from the caller, the burn's progress is measured
// against the one its own FFmpeg prints while opening the video: FFmpeg
// starts once, not once to describe the file and again to burn.
TEST(BurnSubtitles, follows_its_progress_against_the_duration_ffmpeg_prints_as_it_opens_the_video) {
  TempDir dir;
  const fs::path calls = dir / "calls";
  const fs::path counted = dir / "ffmpeg";
  // Adds a line to `calls` at each start, then hands all arguments to the real FFmpeg. exec
  // replaces the shell, so the output and exit status are FFmpeg's own.
  write_file(counted, "#!/bin/sh\necho started >> '" + calls.string() + "'\nexec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(counted, fs::perms::owner_all);
  std::vector<double> seen;
  const MediaProgress progress = [&](double share) { seen.push_back(share); };
  auto done = burn_subtitles({.path = counted}, test_media().long_mp4, test_media().srt, dir / "out.mp4", {}, progress);
  ASSERT_TRUE(done) << done.error().text();
  // One line means one start. A separate run to learn the duration would have added a second.
  EXPECT_EQ(read_file(calls), "started\n");
  ASSERT_GE(seen.size(), 2u) << "a 20 s video reports as it goes";
  // is_sorted allows equal neighbours, so a share may be repeated but must not go back.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // The last report must lie past the middle, which shows that shares are measured against the
  // real 20 s and not against a far larger number.
  EXPECT_GT(seen.back(), 0.5);
  EXPECT_LE(seen.back(), 1.0);
}

TEST(BurnSubtitles, reports_the_last_line_of_standard_error) {
  TempDir dir;
  struct Case {
    std::string err;
    int exit_code;
    std::string want;
  };
  // A carriage return ends a line like a newline does, so "frame=...\rav_interleaved..." yields
  // the text after it and CRLF leaves no stray character. Two newlines at the end make the last
  // line an empty one, so the reason is empty; "Unknown error" is kept for no output at all. The
  // byte 0xFF becomes EF BF BD, the UTF-8 replacement character. When two lines explain the
  // failure, the earlier one is reported, and "Conversion failed!" stays only if no line explains
  // it.
  const Case cases[] = {
      {"ffmpeg version 5.1\nInput #0\nError opening filters!\n", 1,
       "Subtitle burning failed: FFmpeg failed: Error opening filters!"},
      {"progress\r\nCRLF ending\r\n", 1, "Subtitle burning failed: FFmpeg failed: CRLF ending"},
      {"no final line end", 234, "Subtitle burning failed: FFmpeg failed: no final line end"},
      {"", 1, "Subtitle burning failed: FFmpeg failed: Unknown error"},
      {"ends with an empty line\n\n", 1, "Subtitle burning failed: FFmpeg failed: "},
      {"bad \xff byte\n", 1, "Subtitle burning failed: FFmpeg failed: bad \xEF\xBF\xBD byte"},
      // FFmpeg's generic last line gives way to the line that says why.
      {"frame=  10 fps=0.0\rav_interleaved_write_frame(): No space left on device\n"
       "Error writing trailer of out.mp4: No space left on device\n[aac @ 0x1] Qavg: 1.0\nConversion failed!\n",
       1, "Subtitle burning failed: FFmpeg failed: av_interleaved_write_frame(): No space left on device"},
      {"Error initializing output stream 0:0 -- Error while opening encoder\nConversion failed!\n", 1,
       "Subtitle burning failed: FFmpeg failed: Error initializing output stream 0:0 -- Error while opening encoder"},
      {"nothing useful\nConversion failed!\n", 1, "Subtitle burning failed: FFmpeg failed: Conversion failed!"},
      // A failed trailer still exits with 0: the file is truncated all the same.
      {"Error writing trailer of out.mp4: Input/output error\nvideo:20kB audio:39kB\n", 0,
       "Subtitle burning failed: FFmpeg failed: Error writing trailer of out.mp4: Input/output error"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives each case a script of its own: ffmpeg0, ffmpeg1 and so on.
    const fs::path fake = dir / ("ffmpeg" + std::to_string(n++));
    // The text for standard output appears in none of the expected messages, so reading the reason
    // from the wrong stream would show.
    write_fake_ffmpeg(fake, "stdout is never used\n", c.err, c.exit_code);
    auto done = burn_subtitles({.path = fake}, test_media().speech_mp4, test_media().srt, dir / "out.mp4");
    ASSERT_FALSE(done) << c.err;
    EXPECT_EQ(done.error().text(), c.want) << c.err;
  }
}

TEST(BurnSubtitles, fails_when_ffmpeg_is_killed_or_cannot_start) {
  TempDir dir;
  const fs::path killed = dir / "killed";
  // $$ is the shell's own process id, so the script ends by a signal and has no exit code. The
  // line it wrote before that must still be collected and reported.
  write_file(killed, "#!/bin/sh\necho 'partial output' >&2\nkill -KILL $$\n");
  fs::permissions(killed, fs::perms::owner_all);
  auto done = burn_subtitles({.path = killed}, test_media().speech_mp4, test_media().srt, dir / "out.mp4");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "Subtitle burning failed: FFmpeg failed: partial output");

  // The file exists but is not made executable, so the start itself fails. The text therefore says
  // "Failed to execute FFmpeg" with the system's reason, not "FFmpeg failed".
  const fs::path not_executable = dir / "plain-file";
  write_file(not_executable, "#!/bin/sh\n");
  done = burn_subtitles({.path = not_executable}, test_media().speech_mp4, test_media().srt, dir / "out.mp4");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "Subtitle burning failed: Failed to execute FFmpeg: Permission denied");
}

TEST(MediaOperations, a_stop_request_kills_ffmpeg_and_fails_the_operation) {
  TempDir dir;
  const fs::path hangs = dir / "hangs";
  // exec lets sleep take the shell's place, so that killing the started process ends the sleep
  // itself and no child stays behind for ten minutes.
  write_file(hangs, "#!/bin/sh\nexec /bin/sleep 600\n");
  fs::permissions(hangs, fs::perms::owner_all);
  std::stop_source stop;
  // Requested before either operation begins, so the result does not depend on timing. A stop
  // source stays stopped, which is why the burn below can use the same one.
  stop.request_stop();
  auto extracted = extract_audio({.path = hangs}, test_media().speech_mp4, dir / "a.flac", stop.get_token());
  ASSERT_FALSE(extracted);
  EXPECT_EQ(extracted.error().text(), "Audio extraction failed: Failed to execute FFmpeg: Process was cancelled");
  auto burned =
      burn_subtitles({.path = hangs}, test_media().speech_mp4, test_media().srt, dir / "b.mp4", stop.get_token());
  ASSERT_FALSE(burned);
  EXPECT_EQ(burned.error().text(), "Subtitle burning failed: Failed to execute FFmpeg: Process was cancelled");
}

TEST(BurnSubtitles, real_ffmpeg_failure_names_a_reason) {
  TempDir dir;
  // Created before the burn so that it sees the lines logged during it.
  LogCapture log;
  auto done = burn_subtitles(kSystemFFmpeg, test_media().speech_mp4, dir / "missing.srt", dir / "out.mp4");
  ASSERT_FALSE(done);
  const std::string text = done.error().text();
  EXPECT_TRUE(text.starts_with("Subtitle burning failed: FFmpeg failed: ")) << text;
  // FFmpeg words its reasons differently from one release to another, so the test asks only that
  // something follows the prefix.
  EXPECT_GT(text.size(), std::string("Subtitle burning failed: FFmpeg failed: ").size()) << text;
  EXPECT_TRUE(log.contains("error FFmpeg stderr: ")) << log.text();
}

TEST(BurnSubtitles, logs_its_four_lines_before_refusing_a_non_utf8_path) {
  TempDir dir;
  LogCapture log;
  const fs::path bad = dir / "sous\xff.srt";
  auto done = burn_subtitles(kSystemFFmpeg, test_media().speech_mp4, bad, dir / "out.mp4");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "Invalid UTF-8 in path");
  // The log shows the undecodable byte as the four characters \xFF, hence the doubled backslash in
  // this literal, while the path on disk holds the single byte.
  const std::string want = "info 🔥 Burning subtitles...\ninfo   Video: \"" + test_media().speech_mp4.string() +
                           "\"\ninfo   SRT: \"" + (dir / "sous\\xFF.srt").string() + "\"\ninfo   Output: \"" +
                           (dir / "out.mp4").string() + "\"\n";
  // Compares the whole log, so a fifth line, such as the one with the filter, would fail the test:
  // the path is refused before the filter is logged.
  EXPECT_EQ(log.text(), want);
}

TEST(BurnSubtitles, logs_the_filter_exactly_as_sent_and_the_result) {
  TempDir dir;
  LogCapture log;
  // The apostrophe forces the path to be escaped, so the logged filter differs from the plain
  // path.
  fs::create_directories(dir / "Director's cut");
  const fs::path srt = dir / "Director's cut" / "fr.srt";
  fs::copy_file(test_media().srt, srt);
  ASSERT_TRUE(burn_subtitles(kSystemFFmpeg, test_media().speech_mp4, srt, dir / "out.mp4"));
  EXPECT_TRUE(log.contains("info   Filter: " + build_burn_in_filter(srt) + "\n")) << log.text();
  // A comma joins the filters of a chain, so the subtitles are drawn last, on the picture that the
  // earlier steps have prepared.
  EXPECT_TRUE(build_burn_in_filter(srt).ends_with("," + build_subtitle_filter(srt)));
  EXPECT_TRUE(log.contains("info ✅ Video with subtitles: \"" + (dir / "out.mp4").string() + "\"\n")) << log.text();
}

TEST(MediaOperations, refuse_relative_paths_without_starting_ffmpeg) {
  // FFmpeg reads "a:b.mp4" as a URL and "-x" as an option; an absolute path
  // is always a file.
  TempDir dir;
  const fs::path calls = dir / "calls.log";
  // Succeeds if it is run, so a relative path that slipped through would not be hidden by a
  // failing FFmpeg.
  write_fake_ffmpeg(dir / "ffmpeg", "", "", 0, "ran", calls);
  const FFmpegManager fake{.path = dir / "ffmpeg"};
  const fs::path video = test_media().speech_mp4;
  // The four calls make one path relative at a time, input or output, and keep the other absolute,
  // so each message must name the offending one.
  auto extracted = extract_audio(fake, "2024-05-01T10:00.mp4", dir / "a.flac");
  ASSERT_FALSE(extracted);
  EXPECT_EQ(extracted.error().text(), "Audio extraction failed: Path must be absolute: \"2024-05-01T10:00.mp4\"");
  extracted = extract_audio(fake, video, "-audio.flac");
  ASSERT_FALSE(extracted);
  EXPECT_EQ(extracted.error().text(), "Audio extraction failed: Path must be absolute: \"-audio.flac\"");
  auto burned = burn_subtitles(fake, video, "fr.srt", dir / "out.mp4");
  ASSERT_FALSE(burned);
  EXPECT_EQ(burned.error().text(), "Subtitle burning failed: Path must be absolute: \"fr.srt\"");
  burned = burn_subtitles(fake, video, test_media().srt, "-out/x.mp4");
  ASSERT_FALSE(burned);
  EXPECT_EQ(burned.error().text(), "Subtitle burning failed: Path must be absolute: \"-out/x.mp4\"");
  // The log file must not exist at all. Its content is read only if this check fails, as gtest
  // evaluates the streamed message just then.
  EXPECT_FALSE(fs::exists(calls)) << read_file(calls);
}

TEST(BurnSubtitles, an_srt_without_cues_re_encodes_the_video_as_a_burn_would) {
  TempDir dir;
  const auto& media = test_media();
  // Both an empty file and one of blank lines count as having no cues. The second round also
  // overwrites the video of the first.
  for (const char* content : {"", "\n\n"}) {
    write_file(dir / "empty.srt", content);
    const fs::path out = dir / "vidéo_fr.mp4";
    auto done = burn_subtitles(kSystemFFmpeg, media.speech_mp4, dir / "empty.srt", out);
    ASSERT_TRUE(done) << done.error().text();
    const Json info = probe(out);
    ASSERT_EQ(info["streams"].size(), 2u);
    // The output has the same codecs as a real burn, so what comes after need not care whether
    // there were any subtitles.
    EXPECT_EQ(info["streams"][0]["codec_name"], "h264");
    EXPECT_EQ(info["streams"][1]["codec_name"], "aac");
    // The same rows where a burned subtitle differs by more than 10 must here stay within
    // re-encoding noise.
    EXPECT_LT(band_difference(grey_frame(media.speech_mp4, 1.0), grey_frame(out, 1.0), 180, 225), 3.0)
        << "nothing is drawn";
  }
}

TEST(BurnSubtitles, makes_h264_in_8_bit_420_with_even_sizes_from_any_source) {
  // 10-bit or 4:4:4 H.264 ("High 10", "High 4:4:4 Predictive") does not
  // play in most players, and 4:2:0 needs even sizes.
  const auto& media = test_media();
  TempDir dir;
  struct Case {
    fs::path source;
    // The size the burned video must have, which need not be that of the source.
    int width, height;
  };
  const Case cases[] = {{media.hevc10_mp4, 320, 240}, {media.odd444_mp4, 320, 240}, {media.speech_mp4, 320, 240}};
  for (const auto& c : cases) {
    const fs::path out = dir / ("burned " + c.source.filename().string());
    auto done = burn_subtitles(kSystemFFmpeg, c.source, media.srt, out);
    ASSERT_TRUE(done) << c.source << ": " << done.error().text();
    // Asks ffprobe directly, since probe() does not request the profile, pixel format or size.
    auto run =
        run_ok("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "stream=codec_name,profile,pix_fmt,width,height", "-of", "json", out.string()});
    const Json stream = Json::parse(run.out)["streams"][0];
    EXPECT_EQ(stream["codec_name"], "h264") << c.source;
    // An exact match, so "High 10" and "High 4:4:4 Predictive" fail.
    EXPECT_EQ(stream["profile"], "High") << c.source;
    EXPECT_EQ(stream["pix_fmt"], "yuv420p") << c.source;
    EXPECT_EQ(stream["width"], c.width) << c.source;
    EXPECT_EQ(stream["height"], c.height) << c.source;
  }
}

// Names in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  // Directory order is unspecified, so names are sorted before they are compared with a list.
  // Names starting with a dot are included, so a hidden temporary file shows up too.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(BurnSubtitles, writes_under_a_temporary_name_and_renames_only_a_finished_video) {
  TempDir dir;
  // A folder for the video alone: the scripts and the `target` record stay outside it and do not
  // count as leftovers.
  fs::create_directories(dir / "out");
  const fs::path out = dir / "out" / "talk_fr.mp4";
  // Writes its output argument (the last one), records its name, then ends
  // as told.
  const auto fake = [&](const std::string& name, int exit_code) {
    const fs::path path = dir / name;
    // "for last; do :; done" walks through the arguments and leaves the last one in $last. Its
    // path is recorded without a newline, so it can be read back as it is. The script's own name
    // becomes the video's content, and "Conversion failed!" is printed whatever the exit code.
    write_file(path, "#!/bin/sh\nfor last; do :; done\nprintf %s \"$last\" > '" + (dir / "target").string() +
                         "'\nprintf '" + name + "' > \"$last\"\necho 'Conversion failed!' >&2\nexit " +
                         std::to_string(exit_code) + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return FFmpegManager{.path = path};
  };

  auto failed = burn_subtitles(fake("partial", 1), test_media().speech_mp4, test_media().srt, out);
  ASSERT_FALSE(failed);
  const fs::path target = read_file(dir / "target");
  EXPECT_EQ(target.parent_path(), out.parent_path()) << "written in the destination, so the rename stays there";
  // FFmpeg is given another name, so a half-written video is not seen under the final one.
  EXPECT_NE(target, out);
  EXPECT_EQ(target.extension(), ".mp4") << "the extension still chooses the container";
  EXPECT_TRUE(names_in(dir / "out").empty()) << "nothing is left under any name";

  // An earlier result must be replaced by the rename, not block it.
  write_file(out, "an earlier video");
  auto done = burn_subtitles(fake("whole", 0), test_media().speech_mp4, test_media().srt, out);
  ASSERT_TRUE(done) << done.error().text();
  // The content comes from the successful script. Its "Conversion failed!" line did not matter,
  // because it exited with 0.
  EXPECT_EQ(read_file(out), "whole");
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"talk_fr.mp4"});
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask can only be read by setting it, so it is set to 0 for a moment and put back on the
  // next line.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a mask of 022 this expects 0644. A temporary file made private to its owner, with 0600,
  // would keep that mode through the rename and fail here.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "the usual permissions of a new file";
}

// A small file system mounted on a folder for the object's lifetime; only
// root may mount one.
class SmallFileSystem {
 public:
  // Does not throw when the mount is refused; callers must ask mounted() before relying on the
  // size limit.
  SmallFileSystem(const fs::path& dir, const char* size) : dir_(dir) {
    fs::create_directories(dir_);
    const std::string options = std::string("size=") + size;
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    // Taken right after mount, before another call can change errno. It means something only when
    // the mount failed.
    error_ = errno;
  }
  // Copying is forbidden because both copies would unmount the same folder.
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  ~SmallFileSystem() {
    // MNT_DETACH takes the mount out of the tree even if something still has a file open there.
    // Nothing is undone when the mount did not succeed.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] std::string error() const { return std::strerror(error_); }

 private:
  fs::path dir_;
  bool mounted_ = false;
  int error_ = 0;
};

TEST(BurnSubtitles, a_destination_that_fills_up_fails_with_the_reason_and_leaves_nothing) {
  TempDir dir;
  // A short clip fails while FFmpeg writes the trailer (it still exits 0);
  // a longer one fails mid-way ("Conversion failed!").
  const fs::path sources[] = {test_media().speech_mp4, test_media().long_mp4};
  for (const auto& source : sources) {
    // Each source gets a mount point of its own, named after its stem.
    const fs::path full = dir / ("full " + source.stem().string());
    // 16 KiB is too little for either video. Declared after `dir`, it is destroyed first, so the
    // folder is unmounted before the temporary folder goes.
    SmallFileSystem small(full, "16k");
    // Mounting needs rights that a normal run lacks, so the test is skipped, not failed, and says
    // why.
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << small.error();
    auto done = burn_subtitles(kSystemFFmpeg, source, test_media().srt, full / "talk_fr.mp4");
    ASSERT_FALSE(done) << source;
    const std::string text = done.error().text();
    EXPECT_TRUE(text.starts_with("Subtitle burning failed: FFmpeg failed: ")) << text;
    EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
    // Looked at while the small file system is still mounted; after the unmount the folder would
    // show none of its files.
    EXPECT_TRUE(names_in(full).empty()) << source;
  }
}

}  // namespace
}  // namespace voxadeo
