// Subtitles a person brings: reading them, previewing the burn-in's look on
// one frame, and burning them without a translation.

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/temp_folder.hpp"
#include "core/burn_in_look.hpp"
#include "core/commands.hpp"
#include "core/subtitle_burn.hpp"
#include "ffmpeg/media.hpp"
#include "subtitles/subrip_file.hpp"

namespace voxadeo {
namespace {

namespace fs = std::filesystem;

// What the preview draws when no subtitles are chosen yet: two lines, so
// that the box of a full cue shows.
constexpr std::string_view kSampleCue = "Aperçu des sous-titres\nincrustés dans la vidéo";

Json cues_json(const std::vector<SubRipCue>& cues) {
  Json list = Json::array();
  for (const auto& cue : cues) {
    Json item;
    item["start"] = static_cast<double>(cue.start_ms) / 1000.0;
    item["end"] = static_cast<double>(cue.end_ms) / 1000.0;
    item["text"] = cue.text;
    list.push_back(std::move(item));
  }
  return list;
}

Answer preview(const Args& args, CommandContext& ctx) {
  const std::optional<FFmpegManager> ffmpeg = ctx.state.ffmpeg();
  if (!ffmpeg) return std::unexpected(std::string("FFmpeg not installed"));
  const fs::path video = args.string("videoPath");
  if (!video.is_absolute()) return std::unexpected(std::string("Video path must be absolute"));
  auto style = burn_in_style_from_json(args.optional_object("burnInStyle"));
  if (!style) return std::unexpected(style.error().message);

  std::vector<SubRipCue> cues;
  if (auto subtitles = args.optional_string("subtitlesPath")) {
    if (!fs::path(*subtitles).is_absolute()) return std::unexpected(std::string("Subtitles path must be absolute"));
    auto read = read_subrip_file(*subtitles);
    if (!read) return std::unexpected(read.error().message);
    cues = std::move(*read);
  }
  std::optional<double> at = args.optional_number("atSeconds");
  if (cues.empty()) {
    // The sample stays on screen for the whole video.
    cues.push_back({.start_ms = 0, .end_ms = 360000000, .text = std::string(kSampleCue)});
    if (!at) {
      auto duration = media_duration(*ffmpeg, video, ctx.stop);
      if (!duration) return std::unexpected(duration.error().message);
      at = *duration / 2.0;
    }
  } else if (!at) {
    at = static_cast<double>(cues.front().start_ms + cues.front().end_ms) / 2000.0;
  }

  auto temp = TempFolder::create("voxadeo-preview-");
  if (!temp) return std::unexpected("Failed to create temp directory: " + temp.error().message);
  const fs::path srt = temp->path() / "subtitles.fr.srt";
  if (auto written = write_subrip_file(cues, srt); !written) return std::unexpected(written.error().message);
  auto frame = render_burn_in_frame(*ffmpeg, video, srt, *at, *style, ctx.stop);
  if (!frame) return std::unexpected(frame.error().message);
  Json answer;
  answer["image"] = jpeg_data_url(*frame);
  answer["atSeconds"] = *at;
  return answer;
}

}  // namespace

void register_subtitle_commands(CommandTable& table) {
  // The cues of a SubRip file, or why it does not read (in French, with the
  // line).
  table.add({
      .name = "read_subtitles",
      .args = {{"subtitlesPath", ArgType::String}},
      .body = [](const Args& args, CommandContext&) -> Answer {
        const fs::path path = args.string("subtitlesPath");
        if (!path.is_absolute()) return std::unexpected(std::string("Subtitles path must be absolute"));
        auto cues = read_subrip_file(path);
        if (!cues) return std::unexpected(cues.error().message);
        return Json{{"cues", cues_json(*cues)}};
      },
  });

  // One frame of the video with the subtitles in the chosen look, drawn by
  // the burn-in's own filter chain: {"image": a JPEG data address,
  // "atSeconds"}. Without subtitles a sample cue is drawn at the video's
  // middle; with them, at the middle of the first cue unless told.
  table.add({
      .name = "preview_burn_in",
      .args = {{"videoPath", ArgType::String},
               {"subtitlesPath", ArgType::String, true},
               {"atSeconds", ArgType::Number, true},
               {"burnInStyle", ArgType::Object, true}},
      .body = preview,
  });

  table.add({
      .name = "burn_existing_subtitles",
      .args = {{"videoPath", ArgType::String},
               {"subtitlesPath", ArgType::String},
               {"outputDir", ArgType::String},
               {"enableBurnIn", ArgType::Bool},
               {"generateSubtitleTrack", ArgType::Bool, true},
               {"burnInStyle", ArgType::Object, true}},
      .body = [](const Args& args, CommandContext& ctx) -> Answer {
        auto style = burn_in_style_from_json(args.optional_object("burnInStyle"));
        if (!style) return std::unexpected(style.error().message);
        const BurnSubtitlesRequest request{
            .video_path = args.string("videoPath"),
            .subtitles_path = args.string("subtitlesPath"),
            .output_dir = args.string("outputDir"),
            .burn_in = args.boolean("enableBurnIn"),
            .subtitle_track = args.boolean_or("generateSubtitleTrack", false),
            .style = *style,
        };
        BurnEnv env{ctx.state, ctx.events};
        auto result = burn_existing_subtitles(request, env, ctx.stop);
        if (!result) return std::unexpected(std::move(result.error()));
        return result->to_json();
      },
  });
}

}  // namespace voxadeo
