// The video with a French subtitle track, made by Debian's FFmpeg and read
// back with FFmpeg and ffprobe: the cues as written, the picture's packets
// untouched, the track's language, title and default flag.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "ffmpeg/media.hpp"
#include "ffmpeg/subtitle_track.hpp"
#include "ffmpeg_fixtures.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

using namespace testing;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const FFmpegManager kSystemFFmpeg{.path = "/usr/bin/ffmpeg", .is_system = true};

// Cues as the writer makes them: accents, punctuation players choke on, two
// lines, times to the millisecond.
constexpr std::string_view kSrt =
    "1\n00:00:00,500 --> 00:00:01,250\nÇa coûte 5 < 6 & 7 > 3 €\n\n"
    "2\n00:00:01,300 --> 00:00:02,999\nL'été, « déjà » là…\ndeuxième ligne\n\n";

// Tags and the default flag are requested as sections of their own, parted by colons; the literal
// pieces join into one argument. Only the "streams" array is returned.
Json streams_of(const fs::path& file) {
  auto run = run_ok("/usr/bin/ffprobe",
                    {"-v", "error", "-show_entries",
                     "stream=codec_type,codec_name,start_time:stream_tags=language,title,handler_name:stream_"
                     "disposition=default",
                     "-of", "json", file.string()});
  return Json::parse(run.out)["streams"];
}

// Finds the first stream of a type, so the tests do not depend on the order of tracks in the file.
// Gives JSON null when there is none.
Json stream_of_type(const Json& streams, std::string_view type) {
  for (const auto& s : streams) {
    if (s["codec_type"] == type) return s;
  }
  return nullptr;
}

// Sorted because directory order is unspecified; hidden names are listed too, so a leftover
// temporary file cannot go unnoticed.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Small sources the shared media do not have.
fs::path make_source(const fs::path& dir, const std::string& name, std::vector<std::string> codecs) {
  const fs::path out = dir / name;
  // Two generated inputs: a test picture of 160 by 120 at 25 frames a second for 3 s, that is 75
  // frames, and a 440 Hz tone of the same length.
  std::vector<std::string> args = {"-nostdin", "-y",    "-loglevel", "error",
                                   "-f",       "lavfi", "-i",        "testsrc=size=160x120:rate=25:duration=3",
                                   "-f",       "lavfi", "-i",        "sine=frequency=440:duration=3"};
  // FFmpeg applies options to the file named after them, so the codecs must come after both inputs
  // and before the output path.
  args.insert(args.end(), codecs.begin(), codecs.end());
  args.push_back(out.string());
  run_ok("/usr/bin/ffmpeg", args);
  return out;
}

TEST(SubtitleTrack, copies_the_picture_and_sound_and_adds_the_cues_as_a_french_default_track) {
  TempDir dir;
  write_file(dir / "fr.srt", kSrt);
  const auto& media = test_media();
  struct Case {
    fs::path source;
    std::string audio;  // the sound's codec, as it was
  };
  // MP4 can hold the sound of all four sources, the MP3 of the AVI included, so none of it may be
  // re-encoded.
  const Case cases[] = {
      {media.speech_mp4, "aac"},
      {media.speech_mov, "aac"},
      {media.speech_mkv, "aac"},
      {media.speech_avi, "mp3"},
  };
  for (const auto& c : cases) {
    // The output name is the same in each round, so each container gets a folder, "mp4", "mov" and
    // so on, which also lets the next check list one result alone.
    const fs::path out_dir = dir / c.source.extension().string().substr(1);
    fs::create_directories(out_dir);
    const fs::path wanted = out_dir / "talk_fr_piste.mp4";
    auto made = add_subtitle_track(kSystemFFmpeg, c.source, dir / "fr.srt", wanted);
    ASSERT_TRUE(made) << c.source << ": " << made.error().message;
    // The path is returned because it may differ from the one asked for, as with a picture that
    // MP4 cannot hold.
    EXPECT_EQ(*made, wanted);
    EXPECT_EQ(names_in(out_dir), std::vector<std::string>{"talk_fr_piste.mp4"}) << c.source;

    // Reading the track back must give the input text byte for byte, so accents, "<", "&", the
    // line break and the milliseconds all survive.
    EXPECT_EQ(subtitle_track_as_srt(wanted), kSrt) << c.source;
    EXPECT_EQ(picture_packets(wanted), picture_packets(c.source)) << c.source << ": the picture is copied";
    const Json streams = streams_of(wanted);
    // One picture, one sound and one subtitle track.
    ASSERT_EQ(streams.size(), 3u) << streams.dump();
    EXPECT_EQ(stream_of_type(streams, "audio")["codec_name"], c.audio) << c.source;
    const Json track = stream_of_type(streams, "subtitle");
    EXPECT_EQ(track["codec_name"], "mov_text");
    EXPECT_EQ(track["tags"]["language"], "fre");
    // MP4 keeps the track's name in the handler name; the Matroska test looks for it under
    // "title".
    EXPECT_EQ(track["tags"]["handler_name"], "Français");
    EXPECT_EQ(track["disposition"]["default"], 1);
  }
}

TEST(SubtitleTrack, re_encodes_only_a_sound_mp4_cannot_hold) {
  TempDir dir;
  write_file(dir / "fr.srt", kSrt);
  struct Case {
    std::string name;
    std::vector<std::string> codecs;
  };
  // The pictures, H.264 and MPEG-4, fit in MP4 but the uncompressed PCM sound does not, in 16 and
  // in 24 bits. Only the sound may change, so the packets of the picture are compared again below.
  const Case cases[] = {
      {"camera.mov", {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le"}},
      {"capture.avi", {"-c:v", "mpeg4", "-c:a", "pcm_s24le"}},
  };
  for (const auto& c : cases) {
    const fs::path source = make_source(dir.path(), c.name, c.codecs);
    const fs::path wanted = dir / (c.name + "_piste.mp4");
    auto made = add_subtitle_track(kSystemFFmpeg, source, dir / "fr.srt", wanted);
    ASSERT_TRUE(made) << c.name << ": " << made.error().message;
    EXPECT_EQ(*made, wanted);
    const Json streams = streams_of(wanted);
    EXPECT_EQ(stream_of_type(streams, "audio")["codec_name"], "aac") << c.name;
    EXPECT_EQ(picture_packets(wanted), picture_packets(source)) << c.name << ": the picture is still copied";
    EXPECT_EQ(subtitle_track_as_srt(wanted), kSrt) << c.name;
  }
}

TEST(SubtitleTrack, a_picture_mp4_cannot_hold_gives_matroska_and_the_log_says_so) {
  TempDir dir;
  write_file(dir / "fr.srt", kSrt);
  // FFV1 is the picture that forces the other container. The FLAC sound shows that the change
  // spares the sound a re-encoding.
  const fs::path source = make_source(dir.path(), "archive.mkv", {"-c:v", "ffv1", "-c:a", "flac"});
  fs::create_directories(dir / "out");
  LogCapture log;
  auto made = add_subtitle_track(kSystemFFmpeg, source, dir / "fr.srt", dir / "out" / "archive_fr_piste.mp4");
  ASSERT_TRUE(made) << made.error().message;
  // The extension is swapped to match the container, so callers must use the returned path, not
  // the one they passed.
  EXPECT_EQ(*made, dir / "out" / "archive_fr_piste.mkv");
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"archive_fr_piste.mkv"});
  EXPECT_TRUE(log.contains("MP4 cannot hold this picture (ffv1) as it is")) << log.text();

  // Dumps the stored packets with no times or separators, so the two cues run together: "€" is
  // followed directly by "L'été". Markup or escapes added around the text would show here.
  EXPECT_EQ(
      run_ok("/usr/bin/ffmpeg", {"-v", "error", "-i", made->string(), "-map", "0:s:0", "-c", "copy", "-f", "data", "-"})
          .out,
      "Ça coûte 5 < 6 & 7 > 3 €L'été, « déjà » là…\ndeuxième ligne")
      << "the SubRip text stored as it is";
  EXPECT_EQ(subtitle_track_as_srt(*made), kSrt);
  EXPECT_EQ(picture_packets(*made), picture_packets(source));
  const Json streams = streams_of(*made);
  EXPECT_EQ(stream_of_type(streams, "audio")["codec_name"], "flac") << "Matroska holds the sound as it is";
  const Json track = stream_of_type(streams, "subtitle");
  EXPECT_EQ(track["codec_name"], "subrip");
  EXPECT_EQ(track["tags"]["language"], "fre");
  EXPECT_EQ(track["tags"]["title"], "Français");
  EXPECT_EQ(track["disposition"]["default"], 1);
}

TEST(SubtitleTrack, keeps_a_late_sound_where_it_is_so_the_shifted_cues_stay_on_it) {
  // The pipeline has already moved the cues by where the sound starts, as
  // for the burn-in: the copy must keep both time lines as they are.
  TempDir dir;
  // The cue starts at 1.5 s, exactly where the late sound does.
  write_file(dir / "fr.srt", "1\n00:00:01,500 --> 00:00:02,400\nLe son commence ici.\n\n");
  const fs::path out = dir / "late_piste.mp4";
  auto made = add_subtitle_track(kSystemFFmpeg, test_media().late_sound_mp4, dir / "fr.srt", out);
  ASSERT_TRUE(made) << made.error().message;
  const Json streams = streams_of(out);
  // Shifting the whole file so that the sound starts at 0 would pass unseen if only the gap were
  // checked, so both start times are compared. ffprobe gives them as strings.
  EXPECT_NEAR(std::stod(stream_of_type(streams, "video")["start_time"].get<std::string>()), 0.0, 0.05);
  EXPECT_NEAR(std::stod(stream_of_type(streams, "audio")["start_time"].get<std::string>()), 1.5, 0.05);
  // The times must come back unchanged: adding the sound's offset a second time would put the cue
  // at 3.0 s.
  EXPECT_EQ(subtitle_track_as_srt(out), "1\n00:00:01,500 --> 00:00:02,400\nLe son commence ici.\n\n");
}

TEST(SubtitleTrack, an_srt_without_cues_gives_the_copy_with_an_empty_track) {
  TempDir dir;
  write_file(dir / "none.srt", "");
  auto made = add_subtitle_track(kSystemFFmpeg, test_media().speech_mp4, dir / "none.srt", dir / "quiet_piste.mp4");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(picture_packets(*made), picture_packets(test_media().speech_mp4));
  // The empty track is still present and labelled, so players list it as for any other video.
  EXPECT_EQ(stream_of_type(streams_of(*made), "subtitle")["tags"]["language"], "fre");
}

TEST(SubtitleTrack, fails_without_writing_anything) {
  TempDir dir;
  write_file(dir / "fr.srt", kSrt);
  fs::create_directories(dir / "out");
  struct Case {
    std::string name;
    fs::path video, srt;
    std::string want;
  };
  // These are refused with the bare reason, without the "FFmpeg failed: " prefix that marks an
  // error from FFmpeg itself, as in the case after the loop.
  const Case cases[] = {
      {"no picture", test_media().sound_only_m4a, dir / "fr.srt", "No picture in the video"},
      {"relative video", "talk.mp4", dir / "fr.srt", "Path must be absolute: \"talk.mp4\""},
      {"not UTF-8", dir / "\xff.mp4", dir / "fr.srt", "Invalid UTF-8 in path"},
  };
  for (const auto& c : cases) {
    auto made = add_subtitle_track(kSystemFFmpeg, c.video, c.srt, dir / "out" / "x_piste.mp4");
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error().message, c.want) << c.name;
    EXPECT_TRUE(names_in(dir / "out").empty()) << c.name;
  }
  // FFmpeg's own refusal names its reason.
  auto made = add_subtitle_track(kSystemFFmpeg, test_media().speech_mp4, dir / "gone.srt", dir / "out" / "x_piste.mp4");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().message.starts_with("FFmpeg failed: ")) << made.error().message;
  // A missing subtitle file has a valid absolute path, so it passes the path checks and FFmpeg is
  // the one to report it.
  EXPECT_NE(made.error().message.find("No such file or directory"), std::string::npos) << made.error().message;
  EXPECT_TRUE(names_in(dir / "out").empty());
}

// Stands in for FFmpeg: describes the real speech video when asked, and
// otherwise writes "partial" to its last argument, then sleeps `seconds` and
// exits with `status`.
FFmpegManager fake_muxer(const fs::path& dir, const std::string& name, int seconds, int status) {
  const fs::path banner = dir / (name + ".banner");
  // FFmpeg describes its input on standard error and exits with an error when no output is given.
  // "2>&1" collects the description, and "; true" makes the command succeed, as run_ok expects.
  write_file(banner, run_ok("/bin/sh", {"-c", "/usr/bin/ffmpeg -hide_banner -nostdin -i '" +
                                                  test_media().speech_mp4.string() + "' 2>&1; true"})
                         .out);
  const fs::path path = dir / name;
  // The first argument tells the two uses apart. "-hide_banner" replays the recorded description
  // on standard error and exits with 1, like the real program; any other call is taken as the
  // muxing, whose output is the last argument.
  write_file(path, "#!/bin/sh\nif [ \"$1\" = -hide_banner ]; then /bin/cat '" + banner.string() +
                       "' >&2; exit 1; fi\nfor last; do :; done\nprintf partial > \"$last\"\n/bin/sleep " +
                       std::to_string(seconds) + "\necho 'Conversion failed!' >&2\nexit " + std::to_string(status) +
                       "\n");
  fs::permissions(path, fs::perms::owner_all);
  return {.path = path};
}

TEST(SubtitleTrack, appears_under_its_name_only_once_finished) {
  TempDir dir;
  write_file(dir / "fr.srt", kSrt);
  fs::create_directories(dir / "out");
  const fs::path out = dir / "out" / "talk_fr_piste.mp4";

  // The file is written before the script fails, so there is something to clean up.
  auto failed = add_subtitle_track(fake_muxer(dir.path(), "fails", 0, 1), test_media().speech_mp4, dir / "fr.srt", out);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "FFmpeg failed: Conversion failed!");
  EXPECT_TRUE(names_in(dir / "out").empty()) << "nothing is left under any name";

  auto done = add_subtitle_track(fake_muxer(dir.path(), "works", 0, 0), test_media().speech_mp4, dir / "fr.srt", out);
  ASSERT_TRUE(done) << done.error().message;
  // The content is what the script wrote under the name it was given, so the finished file was
  // moved here.
  EXPECT_EQ(read_file(out), "partial");
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"talk_fr_piste.mp4"});
}

TEST(SubtitleTrack, a_stop_request_ends_ffmpeg_and_leaves_nothing) {
  TempDir dir;
  write_file(dir / "fr.srt", kSrt);
  fs::create_directories(dir / "out");
  std::stop_source stop;
  // Stops once FFmpeg is writing under its temporary name.
  std::jthread stopper([&] {
    // Waits at most 1000 * 10 ms = 10 s for a file to appear, then asks for the stop anyway, so
    // the test cannot hang if nothing is written.
    for (int i = 0; i < 1000 && names_in(dir / "out").empty(); ++i) std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  // The script would sleep for 60 s, so a quick return can only come from the stop request.
  auto made = add_subtitle_track(fake_muxer(dir.path(), "slow", 60, 0), test_media().speech_mp4, dir / "fr.srt",
                                 dir / "out" / "talk_fr_piste.mp4", stop.get_token());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "Failed to execute FFmpeg: Process was cancelled");
  // Leaves room for the 10 s of waiting above and stays far below the script's 60 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_TRUE(names_in(dir / "out").empty());
}

}  // namespace
}  // namespace voxadeo
