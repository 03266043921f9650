// The real stages of a run: FFmpeg for audio and burn-in, the speech and
// translation service, the subtitle writers.

#include <atomic>
#include <optional>
#include <string_view>

#include "core/api_key_store.hpp"
#include "core/local_service.hpp"
#include "core/pipeline.hpp"
#include "engines/local_engines.hpp"
#include "ffmpeg/audio_pieces.hpp"
#include "ffmpeg/media.hpp"
#include "kairo/client.hpp"
#include "subtitles/writers.hpp"

namespace voxadeo {
namespace {

// A wrapper that forgot to pass start_service() on would otherwise reach a
// client that does not exist.
constexpr std::string_view kNoClient = "The service was not started before its first request";

// Each method hands its step to a free function or to client_, and little state links them: the
// client, the upload limit and the video's duration. audio_start_offset() learns the duration that
// extract_audio() and burn_subtitles() then use.
class RealStages : public StageRunner {
 public:
  // Without a client until start_service() makes one.
  RealStages(std::optional<KairoClient> client, std::uint64_t max_upload_bytes)
      : client_(std::move(client)), max_upload_bytes_(max_upload_bytes) {}

  // The duration goes in as a function, not a value, because it may still be unknown when the
  // extraction begins. The lambda reads duration_ when it is called, so it sees whatever
  // audio_start_offset() has stored by then and gives nullopt before that.
  std::expected<void, AppError> extract_audio(const FFmpegManager& ffmpeg, const std::filesystem::path& video,
                                              const std::filesystem::path& audio, const MediaProgress& progress,
                                              std::stop_token stop) override {
    // The silences are noted on the way, for audio too large for one upload.
    // The duration comes from the run finding where the sound starts, which
    // goes on beside the extraction: no FFmpeg run of its own before it.
    return voxadeo::extract_audio(ffmpeg, video, audio, stop, progress, silences_beside(audio),
                                  [this] { return known_duration(); });
  }
  Result<double> audio_start_offset(const FFmpegManager& ffmpeg, const std::filesystem::path& video,
                                    std::stop_token stop) override {
    auto found = voxadeo::sound_start_and_duration(ffmpeg, video, stop);
    if (!found) return std::unexpected(found.error());
    // When no duration is found, duration_ stays at -1 and known_duration() stays empty, so the
    // later steps run without it; the offset is still answered.
    if (found->duration) duration_.store(*found->duration);
    return found->offset;
  }
  ServiceResult<std::vector<TranscriptionSegment>> transcribe(const FFmpegManager& ffmpeg,
                                                              const std::filesystem::path& audio,
                                                              const PieceProgress& progress,
                                                              std::stop_token stop) override {
    // In an EngineStages, client_ is empty until start_service() has succeeded. Dereferencing it
    // before then would be undefined behaviour, so a call made too early becomes an ordinary
    // error.
    if (!client_) return std::unexpected(ServiceError(std::string(kNoClient)));
    // Every piece goes through the one client: they share its rate-limit gate.
    const UploadAudio upload = [this](const std::filesystem::path& piece, std::stop_token token) {
      return client_->transcribe_audio(piece, token);
    };
    return transcribe_in_pieces(ffmpeg, audio, upload, {.max_upload_bytes = max_upload_bytes_}, progress, stop);
  }
  ServiceResult<std::vector<TranslatedSegment>> translate(std::vector<TranscriptionSegment> segments,
                                                          std::stop_token stop) override {
    if (!client_) return std::unexpected(ServiceError(std::string(kNoClient)));
    return client_->translate_segments(segments, stop);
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
                                               const BurnInStyle& style, const MediaProgress& progress,
                                               std::stop_token stop) override {
    // Passed by value here, unlike in extract_audio(): audio_start_offset() must have stored the
    // duration before this call, or the burn-in gets none.
    return voxadeo::burn_subtitles(ffmpeg, video, srt, out_mp4, stop, progress, style, known_duration());
  }
  Result<std::filesystem::path> add_subtitle_track(const FFmpegManager& ffmpeg, const std::filesystem::path& video,
                                                   const std::filesystem::path& srt,
                                                   const std::filesystem::path& out_mp4, const MediaProgress& progress,
                                                   std::stop_token stop) override {
    return voxadeo::add_subtitle_track(ffmpeg, video, srt, out_mp4, stop, progress);
  }

 protected:
  // Only a negative number means unknown: a stored 0.0 is answered as a duration of zero, while
  // the initial -1.0 gives nullopt.
  std::optional<double> known_duration() const {
    const double seconds = duration_.load();
    if (seconds < 0.0) return std::nullopt;
    return seconds;
  }

  std::optional<KairoClient> client_;
  std::uint64_t max_upload_bytes_;
  // The video's duration once FFmpeg has described it (negative until then):
  // one description serves every step of the run.
  std::atomic<double> duration_{-1.0};
};

// Without `shared` the client gets no gate, no permits and precedence 0. With it, the copied
// shared_ptrs make every client built from the same SharedService use the same gate and permits.
// The JSON schema flag follows the settings' mode here, and real_stage_runners() may still
// overwrite it.
KairoOptions client_options(const ServiceSettings& settings, std::string transcription_key,
                            const std::optional<SharedService>& shared) {
  return KairoOptions{
      .base_url = settings.base_url,
      .audio_model = settings.audio_model,
      .text_model = settings.text_model,
      .transcription_base_url = settings.transcription_base_url(),
      .transcription_api_key = std::move(transcription_key),
      .rate_gate = shared ? shared->rate_gate : nullptr,
      .request_permits = shared ? shared->request_permits : nullptr,
      .request_precedence = shared ? shared->precedence : 0,
      .grouped_translation = grouped_requests_enabled(settings),
      .json_schema_answers = chat_server_holds_json_schema(settings),
  };
}

// The stages against the engines of this computer: they are started (or
// found running) before extraction, and held until the run ends.
class EngineStages final : public RealStages {
 public:
  // The base class is initialised before saved_, so the upload limit is read while `saved` is
  // still whole and the move comes after. The base gets no client, because the address and key are
  // known only once there is a lease.
  EngineStages(ServiceSettings saved, std::optional<SharedService> shared)
      : RealStages(std::nullopt, saved.max_upload_bytes()), saved_(std::move(saved)), shared_(std::move(shared)) {}

  // This body runs before lease_ is destroyed, so the lease can still be marked with spoil() ahead
  // of its release. That takes a stop seen at the end of a transcription or translation; a run
  // stopped before either call leaves the lease unmarked.
  ~EngineStages() override {
    if (lease_ && stopped_in_service_) lease_->spoil();
  }

  [[nodiscard]] bool has_start_step() const override { return true; }

  // A failure at any step leaves client_ empty, so transcribe() and translate() keep refusing. If
  // only the client's creation fails, the lease is already held and goes with this object.
  ServiceResult<void> start_service(const std::function<void(double)>& progress, std::stop_token stop) override {
    auto setup = local_engine_setup();
    if (!setup) return std::unexpected(ServiceError(setup.error().message));
    auto lease = engines::shared_engines().acquire(*setup, progress, stop);
    if (!lease) return std::unexpected(ServiceError(lease.error().message));
    // Stored before endpoints() is called, so the reference taken next comes from the lease this
    // object keeps and not from the moved-from local.
    lease_.emplace(std::move(*lease));
    const engines::Endpoints& endpoints = lease_->endpoints();
    const ServiceSettings settings = settings_for_engines(saved_, endpoints);
    // The speech engine takes no key; the chat engine's goes to it alone.
    auto client = KairoClient::create(endpoints.api_key, client_options(settings, "", shared_));
    if (!client) return std::unexpected(client.error());
    client_.emplace(std::move(*client));
    return {};
  }

  ServiceResult<std::vector<TranscriptionSegment>> transcribe(const FFmpegManager& ffmpeg,
                                                              const std::filesystem::path& audio,
                                                              const PieceProgress& progress,
                                                              std::stop_token stop) override {
    auto out = RealStages::transcribe(ffmpeg, audio, progress, stop);
    // Asked after the call, whatever it answered: a stop that came during the request counts even
    // if the call still succeeded. The `||` keeps an earlier true.
    stopped_in_service_ = stopped_in_service_ || stop.stop_requested();
    return out;
  }
  ServiceResult<std::vector<TranslatedSegment>> translate(std::vector<TranscriptionSegment> segments,
                                                          std::stop_token stop) override {
    auto out = RealStages::translate(std::move(segments), stop);
    stopped_in_service_ = stopped_in_service_ || stop.stop_requested();
    return out;
  }

 private:
  ServiceSettings saved_;
  std::optional<SharedService> shared_;
  std::optional<engines::LocalEngines::Lease> lease_;
  bool stopped_in_service_ = false;
};

}  // namespace

// The lambda owns its copies of `choice` and `shared`, so one factory can serve many runs, and
// each call decides anew which kind of stages to build.
StageRunnerFactory real_stage_runners(std::optional<ServiceChoice> choice, std::optional<SharedService> shared) {
  return [choice = std::move(choice), shared = std::move(shared)](
             const std::string& api_key, std::stop_token stop) -> ServiceResult<std::unique_ptr<StageRunner>> {
    const ServiceSettings settings = choice ? choice->settings : effective_service_settings();
    // The caller's API key is not used on this path: start_service() later takes the key from the
    // engines' endpoints.
    if (settings.runs_on_this_computer()) return std::make_unique<EngineStages>(settings, shared);
    const RunKeys keys =
        keys_for_run(settings.base_url, settings.transcription_base_url(),
                     OfferedKey{.key = api_key, .server = choice ? choice->api_key_server : std::nullopt},
                     choice ? choice->transcription_api_key : std::nullopt, std::move(stop));
    KairoOptions options = client_options(settings, keys.transcription, shared);
    // client_options() has set this flag to false here, since settings that run on this computer
    // have already returned above; only an explicit choice can turn it on.
    if (choice && choice->json_schema_answers) options.json_schema_answers = *choice->json_schema_answers;
    auto client = KairoClient::create(keys.chat, std::move(options));
    if (!client) return std::unexpected(client.error());
    return std::make_unique<RealStages>(std::optional<KairoClient>(std::move(*client)), settings.max_upload_bytes());
  };
}

}  // namespace voxadeo
