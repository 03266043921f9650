// How the video with a subtitle track is planned: the source's codecs read
// from FFmpeg's description, the container and the one possible re-encode,
// and the command line. The real muxing is tested with FFmpeg in
// tests/ffmpeg.

#include <gtest/gtest.h>

#include <algorithm>

#include "ffmpeg/subtitle_track.hpp"

namespace voxadeo {
namespace {

namespace fs = std::filesystem;

// Descriptions as FFmpeg 5.1 prints them (metadata lines shortened).
constexpr std::string_view kMp4 =
    "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from '/v/talk.mp4':\n"
    "  Metadata:\n"
    "    comment         : Stream #0:9: Audio: vorbis, a comment that looks like a stream\n"
    "  Duration: 00:00:06.00, start: 0.000000, bitrate: 116 kb/s\n"
    "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(progressive), 320x240 [SAR 1:1 DAR "
    "4:3], 39 kb/s, 25 fps, 25 tbr, 12800 tbn (default)\n"
    "    Metadata:\n"
    "      handler_name    : VideoHandler\n"
    "  Stream #0:1[0x2](und): Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, mono, fltp, 69 kb/s (default)\n"
    "At least one output file must be specified\n";
// These stream lines have an id but no language, so the number is followed by [0x1] and then
// directly by the colon.
constexpr std::string_view kPcmMov =
    "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from '/v/camera.mov':\n"
    "  Duration: 00:00:06.00, start: 0.000000, bitrate: 752 kb/s\n"
    "  Stream #0:0[0x1]: Video: h264 (High) (avc1 / 0x31637661), yuv420p(progressive), 320x240, 25 fps (default)\n"
    "  Stream #0:1[0x2]: Audio: pcm_s16le (sowt / 0x74776F73), 44100 Hz, mono, s16, 705 kb/s (default)\n";
// Matroska lines here carry neither id nor language, and the third stream is an attachment, which
// counts as neither picture nor sound.
constexpr std::string_view kFfv1Mkv =
    "Input #0, matroska,webm, from '/v/archive.mkv':\n"
    "  Duration: 00:00:06.00, start: 0.000000, bitrate: 5120 kb/s\n"
    "  Stream #0:0: Video: ffv1 (FFV1 / 0x31564646), bgr0(pc, gbr/unknown/unknown, progressive), 320x240, 25 fps\n"
    "  Stream #0:1: Audio: flac, 44100 Hz, mono, s16\n"
    "  Stream #0:2: Attachment: ttf\n";
// Sound first, then the cover art, then the picture.
constexpr std::string_view kCoverFirst =
    "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from '/v/podcast.mp4':\n"
    "  Stream #0:0[0x1](und): Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, mono, fltp, 70 kb/s (default)\n"
    "  Stream #0:1[0x0]: Video: mjpeg (Baseline), yuvj444p(pc, bt470bg/unknown/unknown), 320x240 [SAR 1:1 DAR "
    "4:3], 90k tbr, 90k tbn (attached pic)\n"
    "  Stream #0:2[0x2](und): Video: hevc (Main 10) (hvc1 / 0x31637668), yuv420p10le(tv), 1920x1080, 25 fps\n"
    "  Stream #0:3[0x3](eng): Audio: ac3 (ac-3 / 0x332D6361), 48000 Hz, 5.1(side), fltp, 384 kb/s\n";
// The one video stream is an attached picture, so the file must read as having no picture at all,
// not as mjpeg.
constexpr std::string_view kSoundOnly =
    "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from '/v/sound.m4a':\n"
    "  Stream #0:0[0x1](und): Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, mono, fltp, 70 kb/s (default)\n"
    "  Stream #0:1[0x0]: Video: mjpeg (Baseline), yuvj444p(pc), 320x240, 90k tbn (attached pic)\n";

TEST(SubtitleTrackPlan, reads_the_first_picture_and_sound_of_the_input) {
  struct Case {
    std::string_view name, banner, video, audio;
  };
  // The codec is the bare first word after the stream's kind: "h264 (High) (avc1 ...)" gives h264.
  // In kMp4 the comment tag imitates a stream line with vorbis, which must not be taken for the
  // sound. In kCoverFirst the mjpeg cover is passed over for hevc, and the first sound, aac, wins
  // over the later ac3. What is not found stays an empty string, with no error.
  const Case cases[] = {
      {"mp4", kMp4, "h264", "aac"},
      {"mov with pcm", kPcmMov, "h264", "pcm_s16le"},
      {"mkv with an attachment", kFfv1Mkv, "ffv1", "flac"},
      {"cover art is not the picture", kCoverFirst, "hevc", "aac"},
      {"sound only", kSoundOnly, "", "aac"},
      {"nothing", "/v/x.mp4: Invalid data found when processing input\n", "", ""},
  };
  for (const auto& c : cases) {
    const SourceStreams streams = banner_streams(c.banner);
    EXPECT_EQ(streams.video_codec, c.video) << c.name;
    EXPECT_EQ(streams.audio_codec, c.audio) << c.name;
  }
}

TEST(SubtitleTrackPlan, copies_into_mp4_what_it_holds_and_re_encodes_only_the_sound_it_does_not) {
  struct Case {
    std::string_view video, audio;
    TrackContainer container;
    bool audio_to_aac;
  };
  // The picture codec settles the container, since the picture is never re-encoded in these plans;
  // the sound codec then matters for MP4 alone. So flac beside h264 goes into MP4 and becomes AAC,
  // while the same flac beside ffv1 goes into Matroska untouched. Likewise vorbis is re-encoded
  // with h264 but copied with vp8.
  const Case cases[] = {
      {"h264", "aac", TrackContainer::Mp4, false},
      {"hevc", "ac3", TrackContainer::Mp4, false},
      {"mpeg4", "mp3", TrackContainer::Mp4, false},
      {"vp9", "opus", TrackContainer::Mp4, false},
      {"av1", "eac3", TrackContainer::Mp4, false},
      {"mpeg2video", "mp2", TrackContainer::Mp4, false},
      {"h264", "pcm_s16le", TrackContainer::Mp4, true},
      {"mjpeg", "pcm_s24le", TrackContainer::Mp4, true},
      {"h264", "flac", TrackContainer::Mp4, true},
      {"h264", "vorbis", TrackContainer::Mp4, true},
      {"mpeg4", "wmav2", TrackContainer::Mp4, true},
      // Matroska holds any sound as it is.
      {"ffv1", "flac", TrackContainer::Matroska, false},
      {"prores", "pcm_s16le", TrackContainer::Matroska, false},
      {"vp8", "vorbis", TrackContainer::Matroska, false},
      {"theora", "vorbis", TrackContainer::Matroska, false},
  };
  for (const auto& c : cases) {
    // The braces fill the picture codec first and the sound codec second. Both are strings, so
    // swapping them would still compile.
    const auto plan = plan_subtitle_track({std::string(c.video), std::string(c.audio)});
    EXPECT_EQ(plan.container, c.container) << c.video << " " << c.audio;
    EXPECT_EQ(plan.audio_to_aac, c.audio_to_aac) << c.video << " " << c.audio;
  }
}

TEST(SubtitleTrackPlan, matroska_keeps_the_name_and_changes_only_the_extension) {
  const fs::path mp4 = "/out/My talk_20250314_093005_fr_piste.mp4";
  // The planned path always ends in .mp4 here; the container picked later decides whether the
  // extension has to change.
  EXPECT_EQ(subtitle_track_output(mp4, TrackContainer::Mp4), mp4);
  EXPECT_EQ(subtitle_track_output(mp4, TrackContainer::Matroska), "/out/My talk_20250314_093005_fr_piste.mkv");
}

// The value that follows `option` (the first time it appears).
std::string after(const std::vector<std::string>& args, std::string_view option) {
  // Gives an empty string when the option is missing or is the last argument, so a check fails
  // with a readable mismatch instead of reading past the end.
  const auto it = std::find(args.begin(), args.end(), option);
  return it == args.end() || it + 1 == args.end() ? "" : *(it + 1);
}

TEST(SubtitleTrackPlan, the_command_copies_the_first_picture_and_sound_and_labels_the_french_track) {
  // The space in the video's name needs no quoting, because each argument is its own element of
  // the vector.
  const fs::path video = "/v/a b.avi", srt = "/tmp/run/subtitles.fr.srt", out = "/out/.voxadeo-1.mp4";
  const auto mp4 = subtitle_track_args(video, srt, {.container = TrackContainer::Mp4}, out);
  // Order matters to FFmpeg: options placed before an -i apply to that input. So +genpts, which
  // fills in missing presentation times, belongs to the video, and -f srt to the subtitle file. In
  // the maps, a capital V leaves out attached pictures; a small v could pick the cover art, at
  // odds with what banner_streams reports as the picture.
  const std::vector<std::string> start = {"-y",   "-fflags", "+genpts", "-i",    video,  "-f",    "srt",  "-i",  srt,
                                          "-map", "0:V:0",   "-map",    "0:a:0", "-map", "1:s:0", "-c:v", "copy"};
  // std::equal takes no end for the second range, so a command shorter than these 17 arguments
  // must stop the test here.
  ASSERT_GE(mp4.size(), start.size());
  EXPECT_TRUE(std::equal(start.begin(), start.end(), mp4.begin()));
  EXPECT_EQ(after(mp4, "-c:a"), "copy");
  // MP4 does not hold SubRip text as such, so the track is converted to mov_text, its own timed
  // text format.
  EXPECT_EQ(after(mp4, "-c:s"), "mov_text");
  EXPECT_EQ(after(mp4, "-disposition:s:0"), "default");
  EXPECT_NE(std::find(mp4.begin(), mp4.end(), "language=fre"), mp4.end());
  // The track's visible name goes into handler_name for MP4 and into title for Matroska, as
  // checked at the end of this test.
  EXPECT_NE(std::find(mp4.begin(), mp4.end(), "handler_name=Français"), mp4.end());
  EXPECT_EQ(mp4.back(), out.native());

  // Only the flag differs from the first command: the sound gains an encoder and a bit rate, and
  // the picture is still copied.
  const auto aac = subtitle_track_args(video, srt, {.container = TrackContainer::Mp4, .audio_to_aac = true}, out);
  EXPECT_EQ(after(aac, "-c:v"), "copy");
  EXPECT_EQ(after(aac, "-c:a"), "aac");
  EXPECT_EQ(after(aac, "-b:a"), "192k");

  const auto mkv = subtitle_track_args(video, srt, {.container = TrackContainer::Matroska}, "/out/.voxadeo-1.mkv");
  EXPECT_EQ(after(mkv, "-c:a"), "copy");
  EXPECT_EQ(after(mkv, "-c:s"), "copy") << "SubRip as it is";
  EXPECT_NE(std::find(mkv.begin(), mkv.end(), "title=Français"), mkv.end());
}

}  // namespace
}  // namespace voxadeo
