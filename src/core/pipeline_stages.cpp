// The real stages of a run: FFmpeg for audio and burn-in, the speech and
// translation service, the subtitle writers.

#include "core/pipeline.hpp"
#include "ffmpeg/audio_pieces.hpp"
#include "ffmpeg/media.hpp"
#include "kairo/client.hpp"
#include "subtitles/writers.hpp"

namespace voxadeo {
namespace {

class RealStages final : public StageRunner {
 public:
  explicit RealStages(KairoClient client) : client_(std::move(client)) {}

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
    return transcribe_in_pieces(ffmpeg, audio, upload, {}, progress, stop);
  }
  ServiceResult<std::vector<TranslatedSegment>> translate(std::vector<TranscriptionSegment> segments,
                                                          std::stop_token stop) override {
    return client_.translate_segments(std::move(segments), stop);
  }
  ServiceResult<void> write_srt(std::span<const TranslatedSegment> segments,
                                const std::filesystem::path& path) override {
    return generate_srt(segments, path);
  }
  ServiceResult<void> write_vtt(std::span<const TranslatedSegment> segments,
                                const std::filesystem::path& path) override {
    return generate_vtt(segments, path);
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
};

}  // namespace

StageRunnerFactory real_stage_runners() {
  return [](const std::string& api_key) -> ServiceResult<std::unique_ptr<StageRunner>> {
    auto client = KairoClient::create(api_key);
    if (!client) return std::unexpected(client.error());
    return std::make_unique<RealStages>(std::move(*client));
  };
}

}  // namespace voxadeo
