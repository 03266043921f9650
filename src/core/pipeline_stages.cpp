// The real stages of a run: FFmpeg for audio and burn-in, the speech and
// translation service, the subtitle writers.

#include "core/api_key_store.hpp"
#include "core/pipeline.hpp"
#include "ffmpeg/audio_pieces.hpp"
#include "ffmpeg/media.hpp"
#include "kairo/client.hpp"
#include "subtitles/writers.hpp"

namespace voxadeo {
namespace {

class RealStages final : public StageRunner {
 public:
  RealStages(KairoClient client, std::uint64_t max_upload_bytes)
      : client_(std::move(client)), max_upload_bytes_(max_upload_bytes) {}

  std::expected<void, AppError> extract_audio(const FFmpegManager& ffmpeg, const std::filesystem::path& video,
                                              const std::filesystem::path& audio, const MediaProgress& progress,
                                              std::stop_token stop) override {
    // The silences are noted on the way, for audio too large for one upload.
    return voxadeo::extract_audio(ffmpeg, video, audio, stop, progress, silences_beside(audio));
  }
  Result<double> audio_start_offset(const FFmpegManager& ffmpeg, const std::filesystem::path& video,
                                    std::stop_token stop) override {
    return voxadeo::audio_start_offset(ffmpeg, video, stop);
  }
  ServiceResult<std::vector<TranscriptionSegment>> transcribe(const FFmpegManager& ffmpeg,
                                                              const std::filesystem::path& audio,
                                                              const PieceProgress& progress,
                                                              std::stop_token stop) override {
    // Every piece goes through the one client: they share its rate-limit gate.
    const UploadAudio upload = [this](const std::filesystem::path& piece, std::stop_token token) {
      return client_.transcribe_audio(piece, token);
    };
    return transcribe_in_pieces(ffmpeg, audio, upload, {.max_upload_bytes = max_upload_bytes_}, progress, stop);
  }
  ServiceResult<std::vector<TranslatedSegment>> translate(std::vector<TranscriptionSegment> segments,
                                                          std::stop_token stop) override {
    return client_.translate_segments(segments, stop);
  }
  ServiceResult<void> write_srt(std::span<const TranslatedSegment> segments,
                                const std::filesystem::path& path) override {
    return generate_srt(segments, path);
  }
  ServiceResult<void> write_vtt(std::span<const TranslatedSegment> segments,
                                const std::filesystem::path& path) override {
    return generate_vtt(segments, path);
  }
  ServiceResult<void> write_burn_in_srt(std::span<const TranslatedSegment> segments,
                                        const std::filesystem::path& path) override {
    return generate_burn_in_srt(segments, path);
  }
  std::expected<void, AppError> burn_subtitles(const FFmpegManager& ffmpeg, const std::filesystem::path& video,
                                               const std::filesystem::path& srt, const std::filesystem::path& out_mp4,
                                               const MediaProgress& progress, std::stop_token stop) override {
    return voxadeo::burn_subtitles(ffmpeg, video, srt, out_mp4, stop, progress);
  }
  Result<std::filesystem::path> add_subtitle_track(const FFmpegManager& ffmpeg, const std::filesystem::path& video,
                                                   const std::filesystem::path& srt,
                                                   const std::filesystem::path& out_mp4, const MediaProgress& progress,
                                                   std::stop_token stop) override {
    return voxadeo::add_subtitle_track(ffmpeg, video, srt, out_mp4, stop, progress);
  }

 private:
  KairoClient client_;
  std::uint64_t max_upload_bytes_;
};

}  // namespace

StageRunnerFactory real_stage_runners(std::optional<ServiceChoice> choice, std::optional<SharedService> shared) {
  return [choice = std::move(choice),
          shared = std::move(shared)](const std::string& api_key) -> ServiceResult<std::unique_ptr<StageRunner>> {
    const ServiceSettings settings = choice ? choice->settings : effective_service_settings();
    const std::string transcription_key =
        choice && choice->transcription_api_key
            ? *choice->transcription_api_key
            : transcription_key_for(settings.base_url, settings.transcription_base_url(), api_key);
    auto client = KairoClient::create(api_key, KairoOptions{
                                                   .base_url = settings.base_url,
                                                   .audio_model = settings.audio_model,
                                                   .text_model = settings.text_model,
                                                   .transcription_base_url = settings.transcription_base_url(),
                                                   .transcription_api_key = transcription_key,
                                                   .rate_gate = shared ? shared->rate_gate : nullptr,
                                                   .request_permits = shared ? shared->request_permits : nullptr,
                                                   .request_precedence = shared ? shared->precedence : 0,
                                                   .grouped_translation = grouped_requests_enabled(settings),
                                                   .json_schema_answers = chat_server_holds_json_schema(settings),
                                               });
    if (!client) return std::unexpected(client.error());
    return std::make_unique<RealStages>(std::move(*client), settings.max_upload_bytes());
  };
}

}  // namespace voxadeo
