#include "ffmpeg/subtitle_track.hpp"

#include <algorithm>
#include <array>

namespace voxadeo {
namespace fs = std::filesystem;
namespace {

// What FFmpeg's MP4 muxer takes as it is and players commonly read. Others
// it refuses (ProRes, FFV1, VP8, Theora, PCM, WMA…) or takes only as
// "experimental" (FLAC, Vorbis, TrueHD).
constexpr std::array<std::string_view, 8> kMp4Pictures = {"h264",       "hevc",  "mpeg4", "mpeg1video",
                                                          "mpeg2video", "mjpeg", "vp9",   "av1"};
constexpr std::array<std::string_view, 7> kMp4Sounds = {"aac", "mp3", "mp2", "ac3", "eac3", "alac", "opus"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view codec) {
  return std::find(names.begin(), names.end(), codec) != names.end();
}

// "Video: h264 (High) (avc1 / 0x31637661), yuv420p…" gives "h264".
std::string codec_after(std::string_view line, std::string_view kind) {
  std::string_view rest = line.substr(line.find(kind) + kind.size());
  return std::string(rest.substr(0, rest.find_first_of(" ,")));
}

}  // namespace

SourceStreams banner_streams(std::string_view banner) {
  SourceStreams found;
  bool in_first_input = false;
  while (!banner.empty()) {
    const auto end = banner.find('\n');
    std::string_view line = banner.substr(0, end);
    banner.remove_prefix(end == std::string_view::npos ? banner.size() : end + 1);
    if (line.starts_with("Input #")) {
      in_first_input = line.starts_with("Input #0,");
      continue;
    }
    if (line.starts_with("Output #")) break;
    const auto start = line.find_first_not_of(' ');
    if (!in_first_input || start == std::string_view::npos || !line.substr(start).starts_with("Stream #0:")) {
      continue;
    }
    if (found.video_codec.empty() && line.find(": Video: ") != std::string_view::npos &&
        line.find("(attached pic)") == std::string_view::npos &&
        line.find("(timed thumbnails)") == std::string_view::npos) {
      found.video_codec = codec_after(line, ": Video: ");
    } else if (found.audio_codec.empty() && line.find(": Audio: ") != std::string_view::npos) {
      found.audio_codec = codec_after(line, ": Audio: ");
    }
  }
  return found;
}

SubtitleTrackPlan plan_subtitle_track(const SourceStreams& streams) {
  if (!listed(kMp4Pictures, streams.video_codec)) return {.container = TrackContainer::Matroska};
  return {.container = TrackContainer::Mp4, .audio_to_aac = !listed(kMp4Sounds, streams.audio_codec)};
}

fs::path subtitle_track_output(const fs::path& out_mp4, TrackContainer container) {
  if (container == TrackContainer::Mp4) return out_mp4;
  fs::path out = out_mp4;
  out.replace_extension(".mkv");
  return out;
}

std::vector<std::string> subtitle_track_args(const fs::path& video, const fs::path& srt, const SubtitleTrackPlan& plan,
                                             const fs::path& output) {
  const bool mp4 = plan.container == TrackContainer::Mp4;
  const std::string title(kSubtitleTrackTitle);
  // AVI stores no presentation times; without them FFmpeg would give the
  // copied frames their decoding times, out of order wherever B-frames are.
  // Files that have them keep them untouched.
  std::vector<std::string> args = {"-y",    "-fflags", "+genpts",    "-i",   video.native(), "-f",
                                   "srt",   "-i",      srt.native(), "-map", "0:V:0",        "-map",
                                   "0:a:0", "-map",    "1:s:0",      "-c:v", "copy"};
  if (plan.audio_to_aac) {
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k"});
  } else {
    args.insert(args.end(), {"-c:a", "copy"});
  }
  // Matroska takes the SubRip cues byte for byte; MP4 needs its own timed
  // text, into which FFmpeg converts them.
  args.insert(args.end(), {"-c:s", mp4 ? "mov_text" : "copy", "-metadata:s:s:0", "language=fre", "-metadata:s:s:0",
                           "title=" + title, "-disposition:s:0", "default"});
  // MP4 keeps a track's title in its handler name: that is where players
  // (and FFmpeg itself) read it.
  if (mp4) args.insert(args.end(), {"-metadata:s:s:0", "handler_name=" + title});
  args.push_back(output.native());
  return args;
}

}  // namespace voxadeo
