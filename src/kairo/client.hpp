#pragma once
// The remote speech and chat service's client: key check, transcription,
// contextual translation (at most three requests in flight) and the batched
// review pass. A plain value: copies share one HTTP connection pool, which is
// safe to use from several threads at once.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/permits.hpp"
#include "error/service_error.hpp"
#include "kairo/http_client.hpp"
#include "kairo/wire.hpp"
#include "types/segments.hpp"

namespace voxadeo {

namespace kairo {
class HttpClient;
struct HttpResponse;
class RateGate;
class WaitAllowance;
}  // namespace kairo

// Waits `delay` between attempts, returning early when `stop` is requested.
using RetryWait = std::function<void(std::chrono::milliseconds delay, std::stop_token stop)>;

// Chunks per grouped request: measured with bench_translation, where larger
// groups saved few requests more (the review's stay) while a failed group
// costs more.
inline constexpr std::size_t kTranslationGroupSize = 24;

struct KairoOptions {
  // Unset: VOXADEO_API_BASE_URL when set, else the built-in address.
  std::optional<std::string> base_url, audio_model, text_model;
  // The transcription server when it is not the chat server, and its key
  // (unset: the chat server's key).
  std::optional<std::string> transcription_base_url, transcription_api_key;
  // Total limit per request, from sending until the whole answer is read.
  std::chrono::seconds timeout{300};
  // Largest answer body read into memory; a larger one fails the request.
  std::size_t max_answer_bytes = kairo::kMaxAnswerBytes;
  // Unset: a real wait. Tests record the schedule and shorten it.
  RetryWait retry_wait;
  // Shared with other clients (the videos of a batch): the gate a
  // rate-limit answer closes, and the permits of the requests in flight.
  // Unset: a gate of this client's own, and no limit beyond its own.
  std::shared_ptr<kairo::RateGate> rate_gate;
  std::shared_ptr<Permits> request_permits;
  // Lower goes first for a free permit: the earlier video of a batch, so
  // that it reaches its burn-in while the later ones wait on the service.
  std::size_t request_precedence = 0;
  // Consecutive chunks translated in groups, one request per group and an
  // index-keyed JSON answer, instead of one request per chunk. A group whose
  // answer cannot be used is translated again chunk by chunk.
  bool grouped_translation = false;
  // Chunks per group at most; groups of a translation are made even.
  std::size_t translation_group_size = kTranslationGroupSize;
  // The chat server can hold an answer to a JSON schema (llama.cpp's server
  // can): the grouped and review answers are then asked with one.
  bool json_schema_answers = false;
};

inline constexpr std::size_t kMaxParallelTranslations = 3;
inline constexpr int kMaxAttempts = 3;
inline constexpr std::size_t kReviewBatchSize = 40;

// One kept entry of a review answer: position within the batch, trimmed text.
struct QaCorrection {
  std::size_t index = 0;
  std::string text_fr;

  bool operator==(const QaCorrection&) const = default;
};

class KairoClient {
 public:
  // The only failure: "Failed to build HTTP client: " + the HTTP client's message.
  [[nodiscard]] static ServiceResult<KairoClient> create(std::string api_key, KairoOptions options = {});

  // No for a blank key (no request made) and for any status outside 2xx; an
  // error only when the request could not complete (or `stop` aborted it).
  [[nodiscard]] ServiceResult<bool> validate_api_key(std::stop_token stop = {}) const;

  [[nodiscard]] ServiceResult<std::vector<TranscriptionSegment>> transcribe_audio(const std::filesystem::path& audio,
                                                                                  std::stop_token stop = {}) const;

  // Prepares, translates (first failure cancels the rest) and reviews.
  [[nodiscard]] ServiceResult<std::vector<TranslatedSegment>> translate_segments(
      const std::vector<TranscriptionSegment>& segments, std::stop_token stop = {}) const;

  // One chunk's request with its retries.
  [[nodiscard]] ServiceResult<std::string> translate_text_with_context(std::string_view text,
                                                                       std::span<const std::string> before,
                                                                       std::span<const std::string> after,
                                                                       std::stop_token stop = {}) const;

  // The French of chunks [begin, end) of `chunks` in one request (the
  // retries of a chunk's request included). An unusable answer (a status
  // other than success or rate limiting, a body that is not a chat answer,
  // an index missing, repeated or out of range, an empty text) gives its
  // reason; an error is a request that never completed.
  using GroupTranslation = std::expected<std::vector<std::string>, std::string>;
  [[nodiscard]] ServiceResult<GroupTranslation> translate_group(std::span<const TranscriptionSegment> chunks,
                                                                std::size_t begin, std::size_t end,
                                                                std::stop_token stop = {}) const;

  // Best effort: a failing batch keeps its first-pass texts.
  [[nodiscard]] std::vector<TranslatedSegment> review_translated_segments(std::vector<TranslatedSegment> segments,
                                                                          std::stop_token stop = {}) const;

  [[nodiscard]] ServiceResult<std::vector<QaCorrection>> review_translation_batch(std::vector<TranslatedSegment> batch,
                                                                                  std::stop_token stop = {}) const;

  [[nodiscard]] const std::string& base_url() const { return base_url_; }
  [[nodiscard]] const std::string& transcription_base_url() const { return transcription_url_; }
  [[nodiscard]] const std::string& audio_model() const { return audio_model_; }
  [[nodiscard]] const std::string& text_model() const { return text_model_; }

 private:
  KairoClient() = default;
  // The Authorization header values; empty: no header (no key, or a server
  // a key may not travel to).
  [[nodiscard]] const std::string& authorization() const { return chat_auth_; }
  // False when the wait was cut short by a stop request.
  bool wait_before_retry(std::chrono::milliseconds delay, std::stop_token stop) const;

  // Words of the retry log lines and failures: "Translation"/"API" for
  // translations, "QA"/"QA" for the review.
  struct RetryLabels {
    std::string_view failed;
    std::string_view request;
  };
  // What an answer's rate-limit headers made of a request.
  enum class RateLimitStep { none, retry, over_allowance, cancelled };
  // Holds every request of this client when the answer says the window is
  // used up; for a 429 or 503 answer naming a wait that fits `allowance`,
  // logs it, holds the others until then and waits (`retry`). `waited_until`
  // is the moment this request has already waited for.
  RateLimitStep follow_rate_limit(const kairo::HttpResponse& response, kairo::WaitAllowance& allowance,
                                  std::string_view who, std::chrono::steady_clock::time_point& waited_until,
                                  std::stop_token stop) const;
  // Waits until the shared gate opens, beyond `waited_until`. False when stopped.
  bool wait_at_gate(std::chrono::steady_clock::time_point waited_until, std::stop_token stop) const;

  // Posts a chat request, retrying transport failures and 429 answers on the
  // fixed schedule, or as long as the service asks; answers the first other
  // response, whatever its status.
  ServiceResult<kairo::HttpResponse> post_chat_with_retries(const std::string& body, RetryLabels labels,
                                                            std::stop_token stop) const;

  std::string api_key_;
  std::string chat_auth_;
  std::string transcription_auth_;
  std::string base_url_;
  std::string transcription_url_;
  std::string audio_model_;
  std::string text_model_;
  std::shared_ptr<const kairo::HttpClient> http_;
  RetryWait retry_wait_;
  std::shared_ptr<kairo::RateGate> gate_;  // one per client, shared by its copies
  std::shared_ptr<Permits> permits_;       // may be null
  std::size_t precedence_ = 0;
  bool grouped_ = false;
  std::size_t group_size_ = kTranslationGroupSize;
  bool schema_answers_ = false;
  // A place among the requests in flight; none when stopped first.
  [[nodiscard]] std::optional<Permits::Held> request_permit(std::stop_token stop) const;
};

// The QA answer inside a chat answer's content: the text from the first "{"
// to the last "}", read as the review record.
[[nodiscard]] ServiceResult<kairo::TranslationQaResponse> parse_translation_qa_response(std::string_view content);

// At most the first 200 bytes of `body`, cut back to a whole UTF-8 character,
// then "..."; shorter bodies whole.
[[nodiscard]] std::string body_preview(std::string_view body);

}  // namespace voxadeo
