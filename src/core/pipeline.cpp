#include "core/pipeline.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "base/logging.hpp"
#include "core/output_naming.hpp"
#include "base/temp_folder.hpp"
#include "core/video_validation.hpp"
#include "types/progress.hpp"
#include "base/unicode.hpp"

namespace voxadeo {
namespace fs = std::filesystem;
namespace {

struct Stage {
  const char* id;
  std::uint8_t progress;
  const char* message;
};

constexpr Stage kExtracting{"extracting_audio", 10, "Extracting audio from video..."};
constexpr Stage kTranscribing{"transcribing", 30, "Transcribing audio with Whisper..."};
constexpr Stage kTranslating{"translating", 60, "Translating EN→FR..."};
constexpr Stage kGenerating{"generating_subtitles", 80, "Generating subtitle files..."};
constexpr Stage kBurning{"burning_subtitles", 90, "Burning subtitles into video..."};
constexpr Stage kDone{"done", 100, "Processing complete!"};

void send(EventSink& events, const Stage& stage) {
  // Delivery is best effort: a listener's trouble never stops the run.
  try {
    events.emit("processing-stage", ProgressUpdate{stage.id, stage.progress, stage.message}.to_json());
  } catch (const std::exception& e) {
    logging::core()->warn("Could not send progress event: {}", e.what());
  }
}

std::string one_decimal(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

nlohmann::ordered_json ProcessVideoResult::to_json() const {
  const auto as_json = [](const std::optional<fs::path>& p) -> nlohmann::ordered_json {
    if (!p) return nullptr;
    return text::to_utf8_lossy(p->string());
  };
  nlohmann::ordered_json j;
  j["srt_path"] = as_json(srt_path);
  j["vtt_path"] = as_json(vtt_path);
  j["video_path"] = as_json(video_path);
  return j;
}

std::expected<ProcessVideoResult, std::string> process_video(const ProcessVideoRequest& request, PipelineEnv& env,
                                                             std::stop_token stop) {
  if (!request.generate_srt && !request.generate_vtt && !request.burn_in) {
    return failure("Select at least one output format");
  }

  const std::optional<FFmpegManager> ffmpeg = env.state.ffmpeg();
  if (!ffmpeg) return failure("FFmpeg not installed");

  if (auto valid = validate_video_file_path(request.video_path); !valid) return failure(valid.error().message);

  struct stat video_stat {};
  if (::stat(request.video_path.c_str(), &video_stat) != 0) {
    return failure(std::string("Cannot read file metadata: ") + std::strerror(errno));
  }
  logging::core()->info("Processing video: {} ({} MB)", request.video_path,
                        one_decimal(static_cast<double>(video_stat.st_size) / 1048576.0));

  const fs::path output_dir = request.output_dir;
  struct stat dir_stat {};
  if (::stat(output_dir.c_str(), &dir_stat) == 0 && !S_ISDIR(dir_stat.st_mode)) {
    return failure("Output destination is not a directory");
  }
  std::error_code ec;
  fs::create_directories(output_dir, ec);
  if (ec) return failure("Failed to create output directory: " + ec.message());

  const std::string base_name = build_base_name(request.video_path, env.now());
  const OutputPaths paths = build_output_paths(
      output_dir, base_name, {.srt = request.generate_srt, .vtt = request.generate_vtt, .mp4 = request.burn_in});

  auto temp = TempFolder::create();
  if (!temp) return failure("Failed to create temp directory: " + temp.error().message);
  if (env.on_temp_folder) env.on_temp_folder(temp->path());
  const fs::path audio_path = temp->path() / "audio.flac";
  const fs::path burn_srt_path = request.generate_srt ? paths.srt : temp->path() / "subtitles.fr.srt";

  auto runner = env.runners(request.api_key);
  if (!runner) return failure("Failed to create Groq client: " + runner.error().text());
  StageRunner& stages = **runner;

  send(env.events, kExtracting);
  if (auto done = stages.extract_audio(*ffmpeg, request.video_path, audio_path, stop); !done) {
    return failure("Audio extraction failed: " + done.error().text());
  }

  send(env.events, kTranscribing);
  auto transcription = stages.transcribe(audio_path, stop);
  if (!transcription) return failure("Transcription failed: " + transcription.error().text());

  send(env.events, kTranslating);
  auto translation = stages.translate(std::move(*transcription), stop);
  if (!translation) return failure("Translation failed: " + translation.error().text());

  send(env.events, kGenerating);
  if (request.generate_srt || request.burn_in) {
    if (auto written = stages.write_srt(*translation, burn_srt_path); !written) {
      return failure("SRT generation failed: " + written.error().text());
    }
  }
  if (request.generate_vtt) {
    if (auto written = stages.write_vtt(*translation, paths.vtt); !written) {
      return failure("VTT generation failed: " + written.error().text());
    }
  }

  if (request.burn_in) {
    send(env.events, kBurning);
    if (auto burned = stages.burn_subtitles(*ffmpeg, request.video_path, burn_srt_path, paths.mp4, stop); !burned) {
      return failure("Subtitle burning failed: " + burned.error().text());
    }
  }

  send(env.events, kDone);
  temp->remove();
  logging::core()->info("Temporary audio file cleaned up");

  ProcessVideoResult result;
  if (request.generate_srt) result.srt_path = paths.srt;
  if (request.generate_vtt) result.vtt_path = paths.vtt;
  if (request.burn_in) result.video_path = paths.mp4;
  return result;
}

}  // namespace voxadeo
