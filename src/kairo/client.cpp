/*
 * Uploads audio to a speech service for timed English segments, has a chat model turn them into
 * French, then has the same model review the result. Each chat request goes through
 * post_chat_with_retries, which waits at the rate gate, takes a permit for the request alone, and
 * decides whether a failure is retried, reported or handed back. The transcription upload runs a
 * loop of its own over the same gate, permit and rate-limit steps. translate_segments feeds a
 * queue to a few threads, puts their outcomes back in order by index and ends with the review,
 * whose failures leave the translation as it was. A stop token reaches the waits and requests
 * along the way, so that a cancelled call ends early.
 */
#include "kairo/client.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/logging.hpp"
#include "base/unicode.hpp"
#include "config/service_config.hpp"
#include "kairo/http_client.hpp"
#include "kairo/indexed_answer.hpp"
#include "kairo/prompts.hpp"
#include "kairo/rate_limit.hpp"
#include "kairo/segment_preparation.hpp"
#include "kairo/service_url.hpp"

namespace voxadeo {
namespace {

using namespace std::chrono_literals;

constexpr float kTranslationTemperature = 0.1F;
constexpr std::uint32_t kTranslationMaxTokens = 2000;
constexpr float kReviewTemperature = 0.0F;
constexpr std::uint32_t kReviewMaxTokens = 6000;
// A group's answer is as long as a review batch's at most.
constexpr std::uint32_t kGroupMaxTokens = 6000;
// For a request that got no response at all; an unexplained 429 waits by rate_limit_wait instead.
constexpr std::chrono::milliseconds kTransportRetryWait = 2000ms;
// In bytes, while kLoggedChunkChars counts characters; both cuts keep multi-byte characters whole.
constexpr std::size_t kPreviewBytes = 200;
constexpr std::size_t kLoggedChunkChars = 50;
constexpr std::string_view kFallbackAudioName = "audio.flac";
// The HTTP client's own text for a success answer whose body is not the
// expected JSON; the reader's detail stays wrapped.
constexpr std::string_view kUndecodableBody = "error decoding response body";
constexpr std::string_view kCancelled = "Translation was cancelled";

// How often a server that is loading its model is asked again.
constexpr std::chrono::milliseconds kLoadingModelWait = 1000ms;

// llama.cpp's answer while it loads: {"error":{"message":"Loading model",...}}.
bool is_loading_model(std::string_view body) { return body.find("Loading model") != std::string_view::npos; }

// Doubles with the attempt: 1 gives 2 s, 2 gives 4 s, 3 gives 8 s. `attempt` starts at 1; a 0
// would shift by a negative count, which is undefined.
std::chrono::milliseconds rate_limit_wait(int attempt) { return 2000ms * (1 << (attempt - 1)); }

bool is_success(long status) { return status >= 200 && status <= 299; }

std::string trimmed(std::string_view text) { return std::string(text::trim_white_space(text)); }

// Nobody notifies this local condition variable and its predicate stays false, so the wait ends
// only when the delay is over or a stop is requested. It doesn't tell which of the two it was:
// wait_before_retry looks at the token afterwards.
void real_retry_wait(std::chrono::milliseconds delay, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, stop, delay, [] { return false; });
}

// Counts UTF-8 characters, not bytes: each round takes one byte, then the continuation bytes
// (10xxxxxx) that follow it. For "été" and a count of 2 the result is "ét", three bytes long. A
// text with fewer characters comes back whole.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t seen = 0; pos < text.size() && seen < count; ++seen) {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return std::string(text.substr(0, pos));
}

// A piece of work for one worker: consecutive chunks asked in one grouped
// request, or one chunk on its own.
struct WorkItem {
  // Half-open range of indexes into the prepared chunks: `end` is the first chunk not in it. An
  // item that isn't grouped holds exactly one chunk, and run_item then looks at `begin` alone.
  std::size_t begin = 0;
  std::size_t end = 0;
  bool grouped = false;
  bool logged = false;  // its chunks' progress lines are out already (a group's fallback)
};

// One item per chunk, or groups of at most `group_size` chunks, as even as
// can be, so that the last group is no scrap with little context.
std::deque<WorkItem> work_items(std::size_t n, bool grouped, std::size_t group_size) {
  std::deque<WorkItem> items;
  if (!grouped) {
    for (std::size_t i = 0; i < n; ++i) items.push_back(WorkItem{.begin = i, .end = i + 1});
    return items;
  }
  // Rounded up: 10 chunks in groups of at most 4 give (10 + 3) / 4 = 3 groups. `group_size` must
  // not be 0, which create() sees to. With no chunks the count is 0, so the loop below never
  // divides by it.
  const std::size_t count = (n + group_size - 1) / group_size;
  for (std::size_t g = 0, begin = 0; g < count; ++g) {
    // The remainder is spread one by one over the first groups: 10 chunks in 3 groups are 4, 3 and
    // 3, where filling each group up would leave 4, 4 and 2.
    const std::size_t size = n / count + (g < n % count ? 1 : 0);
    items.push_back(WorkItem{.begin = begin, .end = begin + size, .grouped = true});
    begin += size;
  }
  return items;
}

// unique_ptr calls its deleter for a non-null pointer only, so a failed fopen never reaches
// fclose.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

kairo::ChatRequest chat_request(const std::string& model, std::string_view system, std::string user, float temperature,
                                std::uint32_t max_tokens) {
  return kairo::ChatRequest{
      .model = model,
      .messages = {{"system", std::string(system)}, {"user", std::move(user)}},
      .temperature = temperature,
      .max_tokens = max_tokens,
  };
}

}  // namespace

// A variable that is set but empty counts as not set, so the built-in address is used then too.
static std::string configured_base_url() {
  if (const char* env = std::getenv(config::kServiceBaseUrlEnv.data()); env != nullptr && *env != '\0') return env;
  return std::string(config::kServiceBaseUrl);
}

std::string body_preview(std::string_view body) {
  if (body.size() <= kPreviewBytes) return std::string(body);
  // body[cut] is the first byte left out. While it is a continuation byte the cut would split a
  // character, so it moves back to that character's first byte: with a two-byte character at 199
  // and 200, the cut goes from 200 to 199 and the character is dropped whole. The index is in
  // range because the body is longer than the limit here.
  std::size_t cut = kPreviewBytes;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return std::string(body.substr(0, cut)) + "...";
}

// The one failure is an HTTP client that can't be built; neither the key nor the addresses are
// tried out here. `options` is a copy of its own, so its members are moved from freely.
ServiceResult<KairoClient> KairoClient::create(std::string api_key, KairoOptions options) {
  auto http = kairo::HttpClient::create(options.timeout, options.max_answer_bytes);
  if (!http) return std::unexpected(ServiceError("Failed to build HTTP client: " + http.error().text(), http.error()));
  KairoClient client;
  client.api_key_ = std::move(api_key);
  if (options.base_url) {
    client.base_url_ = std::move(*options.base_url);
  } else {
    client.base_url_ = configured_base_url();
  }
  // Falls back to the chat address, so base_url_ has to be settled before this line.
  client.transcription_url_ = options.transcription_base_url.value_or(client.base_url_);
  client.chat_auth_ = kairo::authorization_for(client.base_url_, client.api_key_);
  const std::string transcription_key = options.transcription_api_key.value_or(client.api_key_);
  // The header made for the chat requests is reused only when both the address and the key are the
  // same. With either one different, authorization_for decides anew for the transcription address.
  client.transcription_auth_ = client.transcription_url_ == client.base_url_ && transcription_key == client.api_key_
                                   ? client.chat_auth_
                                   : kairo::authorization_for(client.transcription_url_, transcription_key);
  client.audio_model_ = options.audio_model.value_or(std::string(config::kAudioModel));
  client.text_model_ = options.text_model.value_or(std::string(config::kTextModel));
  client.http_ = std::move(*http);
  // A wait given in the options replaces the real one, and every retry and gate wait of this
  // client then goes through it.
  client.retry_wait_ = options.retry_wait ? std::move(options.retry_wait) : RetryWait(real_retry_wait);
  // A gate given in the options lets several clients hold each other back; without one this client
  // gets its own.
  client.gate_ = options.rate_gate ? std::move(options.rate_gate) : std::make_shared<kairo::RateGate>();
  client.permits_ = std::move(options.request_permits);
  client.precedence_ = options.request_precedence;
  client.grouped_ = options.grouped_translation;
  // Raises 0 to 1, since work_items divides by the group size.
  client.group_size_ = std::max<std::size_t>(1, options.translation_group_size);
  client.schema_answers_ = options.json_schema_answers;
  return client;
}

// Without permits an empty hold is returned, which callers take as granted. An empty optional is
// what they report as a cancelled request. The returned object must live as long as the request it
// covers.
std::optional<Permits::Held> KairoClient::request_permit(std::stop_token stop) const {
  if (!permits_) return Permits::Held();
  return permits_->acquire(std::move(stop), precedence_);
}

// False means stopped, even if the delay had run out by then; callers must not send anything after
// it.
bool KairoClient::wait_before_retry(std::chrono::milliseconds delay, std::stop_token stop) const {
  retry_wait_(delay, stop);
  return !stop.stop_requested();
}

// `waited_until` is the moment up to which the caller has waited already, so a hold it has just
// sat out isn't waited for twice. The default time point, used before a first request, makes any
// opening still to come count. False means the stop came first.
bool KairoClient::wait_at_gate(std::chrono::steady_clock::time_point waited_until, std::stop_token stop) const {
  // The gate is read again after each wait, because another request may have moved its opening
  // further off meanwhile.
  for (auto open_at = gate_->open_at(); open_at > waited_until; open_at = gate_->open_at()) {
    const auto now = std::chrono::steady_clock::now();
    if (open_at <= now) break;
    // Rounded up, or the wait could end just before the opening: 1.2 ms left become 2 ms.
    if (!wait_before_retry(std::chrono::ceil<std::chrono::milliseconds>(open_at - now), stop)) return false;
    // Lets the loop end even when retry_wait_ returns before the time is really over, as a
    // replaced one may.
    waited_until = open_at;
  }
  return !stop.stop_requested();
}

// Turns the service's own words on its limits into waits. Callers act on the step returned: `none`
// leaves the response to them, `retry` means the wait is already over, `over_allowance` that the
// call's total would be passed, `cancelled` that a stop came. `allowance` and `waited_until`
// belong to the caller and must last over all its attempts, otherwise the total would start again
// with each one.
KairoClient::RateLimitStep KairoClient::follow_rate_limit(const kairo::HttpResponse& response,
                                                          kairo::WaitAllowance& allowance, std::string_view who,
                                                          std::chrono::steady_clock::time_point& waited_until,
                                                          std::stop_token stop) const {
  auto log = logging::kairo();
  // Done whatever the status: a successful answer can also announce that the quota is used up. It
  // closes the gate for the requests that follow and doesn't delay this response.
  if (auto left = kairo::exhausted_for(response.headers)) {
    // Capped, so that a very long reset time in the headers doesn't close the gate for as long as
    // that.
    const auto hold = std::min(*left, kairo::kMaxRateLimitWait);
    gate_->hold_until(std::chrono::steady_clock::now() + hold);
    log->info("Rate limit reached, next request in {}", kairo::seconds_text(hold));
  }
  if (response.status != 429 && response.status != 503) return RateLimitStep::none;
  auto asked = kairo::asked_wait(response.headers, std::chrono::system_clock::now());
  // A local server answers 503 until its model is loaded, naming no wait.
  const bool loading = !asked && response.status == 503 && is_loading_model(response.body);
  // Treated from here on like a wait the service named, so it counts towards the allowance and a
  // server that never finishes loading isn't asked for ever.
  if (loading) asked = kLoadingModelWait;
  // A 429 or 503 that names no wait is left to the caller's own rules.
  if (!asked) return RateLimitStep::none;
  const std::string_view what = response.status == 429 ? "rate limit hit"
                                : loading              ? "server still loading its model"
                                                       : "service unavailable";
  // Booked before the sleep: a wait that no longer fits is refused as a whole instead of being
  // started.
  const auto wait = allowance.take(*asked);
  if (!wait) {
    log->warn("{} {}, giving up: the waits would pass {} minutes", who, what,
              std::chrono::duration_cast<std::chrono::minutes>(kairo::kRateLimitAllowance).count());
    return RateLimitStep::over_allowance;
  }
  log->warn("{} {}, retrying in {} as the service asks", who, what, kairo::seconds_text(*wait));
  // The same moment goes to the caller and to the gate. The others are held until then, while this
  // request, back at wait_at_gate, finds the opening no later than what it has waited for and goes
  // on, unless the gate now opens later still.
  waited_until = std::chrono::steady_clock::now() + *wait;
  gate_->hold_until(waited_until);
  return wait_before_retry(*wait, stop) ? RateLimitStep::retry : RateLimitStep::cancelled;
}

// A blank key is answered with false and no request. An answer outside 200-299 is false as well,
// whatever its status; an error means that no response came or that the call was cancelled.
ServiceResult<bool> KairoClient::validate_api_key(std::stop_token stop) const {
  if (text::trim_white_space(api_key_).empty()) return false;
  const auto permit = request_permit(stop);
  if (!permit) return std::unexpected(ServiceError("Request was cancelled"));
  auto response = http_->get(base_url_ + "/models", authorization(), std::move(stop));
  if (!response) return std::unexpected(response.error());
  return is_success(response->status);
}

ServiceResult<std::vector<TranscriptionSegment>> KairoClient::transcribe_audio(const std::filesystem::path& audio,
                                                                               std::stop_token stop) const {
  auto log = logging::kairo();
  log->info("🎤 Transcribing with kairo Whisper...");

  // Only the file's name is sent, never its directory. A path without a name, or a name that isn't
  // valid UTF-8, gets the fallback.
  std::string upload_name = audio.filename().native();
  if (upload_name.empty() || !text::is_valid_utf8(upload_name)) upload_name = kFallbackAudioName;

  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(audio.c_str(), "rb"));
  if (!file) return std::unexpected(ServiceError("Failed to open audio file", ServiceError(std::strerror(errno))));

  // The first part keeps the raw FILE pointer, so `file` has to stay open for as long as the form
  // is in use, retries included.
  const std::vector<kairo::FormPart> form = {
      {.name = "file", .file = file.get(), .filename = upload_name, .content_type = "audio/flac"},
      {.name = "model", .value = audio_model_},
      {.name = "language", .value = "en"},
      {.name = "response_format", .value = "verbose_json"},
      {.name = "temperature", .value = "0.0"},
  };
  // A rate-limited upload is sent again, whole, once the service's wait is over.
  kairo::WaitAllowance allowance;
  std::chrono::steady_clock::time_point waited_until{};
  ServiceResult<kairo::HttpResponse> response = std::unexpected(ServiceError("Request was cancelled"));
  // Only a wait named by the service, or a model still loading, leads to another round. A
  // transport failure returns at once, and a 429 without a wait leaves the loop to be reported
  // below; the chat requests retry both.
  for (;;) {
    if (!wait_at_gate(waited_until, stop)) return std::unexpected(ServiceError("Request was cancelled"));
    // An earlier round has read the file, so it must be rewound or the next upload wouldn't start
    // at the first byte.
    if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
      return std::unexpected(ServiceError("Failed to open audio file", ServiceError(std::strerror(errno))));
    }
    {
      // Taken after the gate has opened and given back at the end of this block, before
      // follow_rate_limit may sleep, so that a waiting upload doesn't keep others from sending.
      const auto permit = request_permit(stop);
      if (!permit) return std::unexpected(ServiceError("Request was cancelled"));
      response = http_->post_multipart(transcription_url_ + "/audio/transcriptions", transcription_auth_, form, stop);
    }
    if (!response) return std::unexpected(response.error());
    const auto step = follow_rate_limit(*response, allowance, "Transcription", waited_until, stop);
    if (step == RateLimitStep::cancelled) return std::unexpected(ServiceError("Request was cancelled"));
    // `over_allowance` leaves here too: the last response is then reported as a failed status.
    if (step != RateLimitStep::retry) break;
  }

  if (!is_success(response->status)) {
    const std::string body =
        response->body_error ? std::string("Unable to read error body") : text::to_utf8_lossy(response->body);
    return std::unexpected(ServiceError("Transcription failed: " + kairo::status_text(response->status) + " - " + body)
                               .with_http_status(response->status));
  }
  if (const auto& body_error = response->body_error) return std::unexpected(ServiceError(*body_error));
  auto parsed = kairo::read_whisper_response(response->body);
  if (!parsed) return std::unexpected(ServiceError(std::string(kUndecodableBody), ServiceError(parsed.error())));

  log->info("✅ Transcription completed: {} segments", parsed->segments.size());
  std::vector<TranscriptionSegment> segments;
  segments.reserve(parsed->segments.size());
  for (auto& segment : parsed->segments) {
    segments.push_back(TranscriptionSegment{segment.start, segment.end, std::move(segment.text)});
  }
  return segments;
}

// Sends a chat body until there is an answer to hand back. Transport failures and 429s without a
// named wait share one count of kMaxAttempts, while named waits are limited by the allowance
// alone. Other responses come back whatever their status, a 400 or 500 included, so callers must
// check status and body_error themselves.
ServiceResult<kairo::HttpResponse> KairoClient::post_chat_with_retries(const std::string& body, RetryLabels labels,
                                                                       std::stop_token stop) const {
  auto log = logging::kairo();
  const std::string url = base_url_ + "/chat/completions";
  const std::string& auth = authorization();
  kairo::WaitAllowance allowance;
  std::chrono::steady_clock::time_point waited_until{};
  for (int attempt = 1;; ++attempt) {
    if (!wait_at_gate(waited_until, stop)) return std::unexpected(ServiceError("Request was cancelled"));
    auto response = [&] {
      // Held for the request only, never across a wait.
      const auto permit = request_permit(stop);
      if (!permit) return ServiceResult<kairo::HttpResponse>(std::unexpected(ServiceError("Request was cancelled")));
      return http_->post_json(url, auth, body, stop);
    }();
    if (!response) {
      // An aborted request, or a permit refused because of a stop, looks like a transport failure;
      // it must not be retried or counted as one.
      if (stop.stop_requested()) return std::unexpected(response.error());
      if (attempt == kMaxAttempts) {
        return std::unexpected(
            ServiceError(std::string(labels.failed) + " failed after retries: " + response.error().text()));
      }
      log->warn("{} request failed, retrying: {}", labels.request, response.error().text());
      if (!wait_before_retry(kTransportRetryWait, stop)) return std::unexpected(ServiceError("Request was cancelled"));
      continue;
    }
    // A wait the service names replaces the fixed schedule and uses up no attempt.
    switch (follow_rate_limit(*response, allowance, labels.request, waited_until, stop)) {
      // Makes up for the loop's ++attempt: attempt 2 goes down to 1 and is 2 again in the next
      // round. `continue` belongs to the for loop, not to the switch.
      case RateLimitStep::retry: --attempt; continue;
      case RateLimitStep::cancelled: return std::unexpected(ServiceError("Request was cancelled"));
      case RateLimitStep::over_allowance:
        // A 429 becomes the same error as running out of attempts; a 503 goes back as a response,
        // for the caller to report with its body.
        if (response->status == 429) {
          return std::unexpected(ServiceError(std::string(labels.failed) + " failed: Max retries exceeded"));
        }
        return response;
      case RateLimitStep::none: break;
    }
    if (response->status == 429) {
      log->warn("{} rate limit hit, retrying (attempt {}/{})", labels.request, attempt, kMaxAttempts);
      // Checked before the wait, so the last attempt doesn't sleep for a request that won't be
      // sent.
      if (attempt == kMaxAttempts) {
        return std::unexpected(ServiceError(std::string(labels.failed) + " failed: Max retries exceeded"));
      }
      if (!wait_before_retry(rate_limit_wait(attempt), stop)) {
        return std::unexpected(ServiceError("Request was cancelled"));
      }
      continue;
    }
    return response;
  }
}

// Asks for one chunk alone, with its neighbours as context. The body is built once and sent
// unchanged on each retry. The errors returned here end the whole translation when called from
// translate_segments, since there is nothing smaller to fall back on.
ServiceResult<std::string> KairoClient::translate_text_with_context(std::string_view text,
                                                                    std::span<const std::string> before,
                                                                    std::span<const std::string> after,
                                                                    std::stop_token stop) const {
  auto log = logging::kairo();
  const std::string body = kairo::to_json_text(chat_request(text_model_, translation_system_prompt(),
                                                            build_translation_request_text(text, before, after),
                                                            kTranslationTemperature, kTranslationMaxTokens));
  auto response = post_chat_with_retries(body, {.failed = "Translation", .request = "API"}, stop);
  if (!response) return std::unexpected(response.error());
  if (!is_success(response->status)) {
    const std::string status = kairo::status_text(response->status);
    const std::string error_body =
        response->body_error ? std::string("Unable to read body") : text::to_utf8_lossy(response->body);
    log->error("❌ API Error {}: {}", status, error_body);
    return std::unexpected(ServiceError("Translation failed with status: " + status + " - Body: " + error_body));
  }
  if (const auto& body_error = response->body_error) {
    return std::unexpected(ServiceError("Failed to read response body", ServiceError(*body_error)));
  }
  // Made valid UTF-8 first, so that the parser and the preview in the error message work on the
  // same text.
  const std::string answer = text::to_utf8_lossy(response->body);
  auto parsed = kairo::read_chat_response(answer);
  if (!parsed) {
    const std::string preview = body_preview(answer);
    log->error("❌ JSON Parse Error. Preview:\n{}", preview);
    return std::unexpected(ServiceError("JSON parse error: " + parsed.error() + " (Body preview: " + preview + ")"));
  }
  if (parsed->choices.empty()) return std::unexpected(ServiceError("No translation result"));
  return trimmed(parsed->choices.front().message.content);
}

// Two levels of failure. The outer error means that the request itself failed or was cancelled,
// which ends the translation. The inner one means that an answer came but can't be used (bad
// status, unreadable body, not a chat answer, wrong content), and the caller then asks for the
// chunks one by one.
ServiceResult<KairoClient::GroupTranslation> KairoClient::translate_group(std::span<const TranscriptionSegment> chunks,
                                                                          std::size_t begin, std::size_t end,
                                                                          std::stop_token stop) const {
  kairo::ChatRequest request = chat_request(text_model_, grouped_translation_system_prompt(),
                                            build_grouped_translation_request_text(chunks, begin, end),
                                            kTranslationTemperature, kGroupMaxTokens);
  if (schema_answers_) {
    std::vector<std::size_t> limits;
    // One limit per chunk, in chunk order, so the format expects as many entries as
    // read_group_answer is told to find: end - begin.
    for (std::size_t i = begin; i < end; ++i) limits.push_back(kairo::answer_length_limit(chunks[i].text));
    request.response_format = kairo::indexed_answer_format(limits);
  }
  auto response =
      post_chat_with_retries(kairo::to_json_text(request), {.failed = "Translation", .request = "API"}, stop);
  if (!response) return std::unexpected(response.error());
  if (!is_success(response->status)) {
    return GroupTranslation(std::unexpected("status " + kairo::status_text(response->status) +
                                            " - Body: " + body_preview(text::to_utf8_lossy(response->body))));
  }
  if (response->body_error) return GroupTranslation(std::unexpected("unreadable body: " + *response->body_error));
  const std::string answer = text::to_utf8_lossy(response->body);
  auto parsed = kairo::read_chat_response(answer);
  if (!parsed) return GroupTranslation(std::unexpected("not a chat answer: " + parsed.error()));
  if (parsed->choices.empty()) return GroupTranslation(std::unexpected(std::string("no choice in the answer")));
  return kairo::read_group_answer(trimmed(parsed->choices.front().message.content), end - begin);
}

// Works on the prepared chunks, which may differ in number from the input. The caller's thread
// collects while the workers send requests; the result is either complete and in chunk order or an
// error, never a part of the translation. No segments give an empty result without a request.
ServiceResult<std::vector<TranslatedSegment>> KairoClient::translate_segments(
    const std::vector<TranscriptionSegment>& segments, std::stop_token stop) const {
  auto log = logging::kairo();
  log->info("🌍 Translating EN→FR...");
  const std::size_t input_count = segments.size();
  const std::vector<TranscriptionSegment> prepared = prepare_segments_for_subtitle_translation(segments);
  const std::size_t n = prepared.size();
  if (n != input_count) {
    log->info("✂️ Split transcription into {} subtitle-timed chunks (from {} segments)", n, input_count);
  }

  // The first failure, or the caller, stops every unfinished chunk at once:
  // in-flight requests are aborted and retry waits cut short.
  std::stop_source cancel;
  // Runs at once if the stop was requested before this line. Declared after `cancel`, so it is
  // destroyed first and can't call into a source that is gone.
  std::stop_callback forward(stop, [&cancel] { cancel.request_stop(); });

  // Three workers are the three permits: each holds its place for a piece of
  // work's whole life, retry waits included, then takes the next one in
  // order. (Measured: a thread per chunk started by a launching loop added a
  // thread start and a hand-off to every request, 8 % of the wall time at
  // 20 ms per answer.)
  struct Outcome {
    WorkItem item;
    ServiceResult<std::vector<std::string>> french;
  };
  // Guards `queue`, `unfinished` and `finished`, which the workers and the caller all use.
  std::mutex mutex;
  // Stop-aware waits below: a stop wakes the caller even when no worker is
  // left to notify (all of them between their last outcome and their next
  // take, which then finds the translation cancelled).
  std::condition_variable_any changed;
  std::deque<WorkItem> queue = work_items(n, grouped_, group_size_);
  // Counts pieces of work, not chunks. Zero tells idle workers that nothing can come back to the
  // queue any more.
  std::size_t unfinished = queue.size();  // queued or running
  std::deque<Outcome> finished;           // completion order

  // Gives a worker its next piece, or nothing when all work is done or a stop was requested.
  auto take_next = [&](std::stop_token token) -> std::optional<WorkItem> {
    std::unique_lock lock(mutex);
    // A running group may yet hand its chunks back: an idle worker waits for them.
    if (!changed.wait(lock, token, [&] { return !queue.empty() || unfinished == 0; })) return std::nullopt;
    // The wait above also returns true when a stop has been requested while the queue still has
    // work, so the token is asked again before anything is taken.
    if (queue.empty() || token.stop_requested()) return std::nullopt;
    const WorkItem item = queue.front();
    queue.pop_front();
    // Logged under the lock so that the lines keep the chunks' order.
    if (!item.logged) {
      for (std::size_t i = item.begin; i < item.end; ++i) {
        log->info("  Segment {}/{}: {}...", i + 1, n, first_chars(prepared[i].text, kLoggedChunkChars));
      }
    }
    // After a failure the caller waits for the queue to run empty, and this is where that happens.
    if (queue.empty()) changed.notify_all();
    return item;
  };
  // Three results: an error ends the translation, a list holds one French text per chunk, and an
  // empty optional says that a group's answer was unusable and its chunks must be asked again
  // singly.
  auto run_item = [&prepared](const KairoClient& client, const WorkItem& item,
                              std::stop_token token) -> ServiceResult<std::optional<std::vector<std::string>>> {
    if (!item.grouped) {
      auto french =
          client.translate_text_with_context(prepared[item.begin].text, collect_previous_context(prepared, item.begin),
                                             collect_next_context(prepared, item.begin), token);
      if (!french) return std::unexpected(std::move(french.error()));
      return std::vector<std::string>{std::move(*french)};
    }
    auto group = client.translate_group(prepared, item.begin, item.end, token);
    if (!group) return std::unexpected(std::move(group.error()));
    if (*group) return std::move(**group);
    logging::kairo()->warn("Translation group {}-{} unusable, translating its segments one by one: {}", item.begin + 1,
                           item.end, group->error());
    return std::nullopt;
  };
  // Each thread gets a copy of this lambda and with it a client of its own. The rest is captured
  // by reference, which holds because the threads are joined before those locals go.
  auto work = [&, client = *this](std::stop_token token) {
    while (const auto item = take_next(token)) {
      ServiceResult<std::optional<std::vector<std::string>>> result =
          std::unexpected(ServiceError("Translation task ended abnormally"));
      // An exception leaving a thread's function would end the process, so it becomes an ordinary
      // failure of this piece.
      try {
        result = run_item(client, *item, token);
      } catch (const std::exception& e) {
        result = std::unexpected(ServiceError(std::string("Translation task failed: ") + e.what()));
      }
      {
        std::lock_guard lock(mutex);
        // This and the addition below happen under one lock. For a last group of 4 chunks the
        // count goes 1, 0, 4, and no idle worker sees the 0 and leaves.
        --unfinished;
        if (result && !*result) {
          // Its chunks go first, so the group keeps its place in the order.
          for (std::size_t i = item->end; i-- > item->begin;) {
            // Pushed from last to first: for the range 4 to 8 that is 7, 6, 5, 4, so the queue
            // then starts with 4. The loop compares before it decrements, so a `begin` of 0
            // doesn't wrap around.
            queue.push_front(WorkItem{.begin = i, .end = i + 1, .grouped = false, .logged = true});
          }
          unfinished += item->end - item->begin;
        } else if (result) {
          finished.push_back(Outcome{*item, std::move(**result)});
        } else {
          finished.push_back(Outcome{*item, std::unexpected(std::move(result.error()))});
        }
      }
      // All are woken, because the caller and idle workers wait on the same variable for different
      // things.
      changed.notify_all();
    }
  };

  // Outcomes arrive in completion order; a slot per chunk puts them back in place.
  std::vector<std::optional<TranslatedSegment>> slots(n);
  std::optional<ServiceError> failure;
  {
    std::vector<std::jthread> workers;  // joined at the end of this block, after `cancel` has stopped them
    try {
      // Never more threads than chunks, and none at all for an empty input.
      for (std::size_t w = 0; w < std::min(kMaxParallelTranslations, n); ++w) {
        // The worker follows the token of `cancel`. It takes a single token, so jthread doesn't
        // pass its own, and the stop its destructor requests would not reach the worker.
        workers.emplace_back(work, cancel.get_token());
      }
    } catch (const std::exception& e) {
      // A thread couldn't be started. Those already running are stopped and joined below, and the
      // call then ends in an error unless every slot was filled. With none running there is nobody
      // to wait for.
      cancel.request_stop();
      if (workers.empty()) return std::unexpected(ServiceError(std::string("Translation task failed: ") + e.what()));
    }

    // Failures are looked at once every piece of work has been started;
    // then the first one in completion order ends the translation.
    const std::stop_token cancelled = cancel.get_token();
    std::unique_lock lock(mutex);
    // `stored` counts chunks, so a group adds several at once. A failed piece adds nothing, which
    // is why a failure needs its own way out of the loop.
    for (std::size_t stored = 0; stored < n;) {
      // Once a stop is requested this returns what the condition says at that moment: outcomes
      // already there are still taken, and the loop ends when there are none.
      if (!changed.wait(lock, cancelled, [&] { return !finished.empty() || (failure && queue.empty()); })) break;
      if (failure && queue.empty()) break;
      Outcome outcome = std::move(finished.front());
      finished.pop_front();
      if (!outcome.french) {
        // Later failures are dropped, and the loop goes on until the queue is empty.
        if (!failure) failure = std::move(outcome.french.error());
        continue;
      }
      for (std::size_t i = outcome.item.begin; i < outcome.item.end; ++i) {
        const auto& chunk = prepared[i];
        // The French texts are numbered from the start of the piece: for the range 4 to 8, slot 6
        // takes text 2.
        slots[i] =
            TranslatedSegment{chunk.start, chunk.end, chunk.text, std::move((*outcome.french)[i - outcome.item.begin])};
        ++stored;
      }
    }
    // The workers need this mutex to record what they have finished, so it is released before they
    // are stopped and joined at the end of the block.
    lock.unlock();
    // After a failure this aborts the requests still running, so that the join doesn't wait for
    // their answers.
    cancel.request_stop();
  }

  // Looked at before `failure`, because a stop makes running requests fail and their errors would
  // hide the real reason.
  if (stop.stop_requested()) return std::unexpected(ServiceError(std::string(kCancelled)));
  if (failure) return std::unexpected(std::move(*failure));

  std::vector<TranslatedSegment> translated;
  translated.reserve(n);
  for (auto& slot : slots) {
    // A slot stays empty when the work was stopped without a recorded failure, as after a thread
    // that couldn't be started.
    if (!slot) return std::unexpected(ServiceError("Missing translation results"));
    translated.push_back(std::move(*slot));
  }
  // The review can't fail the translation: it returns the segments with whatever corrections it
  // got. Stopped halfway it returns early, hence the second look at the token.
  if (!translated.empty()) translated = review_translated_segments(std::move(translated), stop);
  if (stop.stop_requested()) return std::unexpected(ServiceError(std::string(kCancelled)));
  log->info("✅ Translation completed: {} segments", translated.size());
  return translated;
}

// Goes through the segments batch by batch, in order. Only the French text is ever replaced;
// times, English text and the number of segments stay as they are.
std::vector<TranslatedSegment> KairoClient::review_translated_segments(std::vector<TranslatedSegment> segments,
                                                                       std::stop_token stop) const {
  auto log = logging::kairo();
  log->info("🔎 Reviewing translations with subtitle QA pass...");
  for (std::size_t b = 0; b < segments.size() && !stop.stop_requested(); b += kReviewBatchSize) {
    // The last batch may be shorter.
    const std::size_t e = std::min(b + kReviewBatchSize, segments.size());
    std::vector<TranslatedSegment> batch(segments.begin() + static_cast<std::ptrdiff_t>(b),
                                         segments.begin() + static_cast<std::ptrdiff_t>(e));
    auto corrections = review_translation_batch(std::move(batch), stop);
    if (!corrections) {
      // A failed batch is logged and keeps its first translation, and the next one is still tried.
      log->warn("Translation QA batch {}-{} skipped: {}", b + 1, e, corrections.error().text());
      continue;
    }
    // Indexes count from the start of the batch: with `b` at 40, index 3 is segment 43. They are
    // in range because review_translation_batch drops those past the batch's end.
    for (auto& correction : *corrections) segments[b + correction.index].text_fr = std::move(correction.text_fr);
  }
  return segments;
}

// Returns corrections instead of segments, so that the caller changes nothing for an entry the
// model left out. An answer without usable entries is a success with an empty list.
ServiceResult<std::vector<QaCorrection>> KairoClient::review_translation_batch(std::vector<TranslatedSegment> batch,
                                                                               std::stop_token stop) const {
  auto log = logging::kairo();
  kairo::ChatRequest request =
      chat_request(text_model_, qa_system_prompt(), build_review_text(batch), kReviewTemperature, kReviewMaxTokens);
  if (schema_answers_) {
    // Every segment back under its index, which the review's own prompt asks.
    std::vector<std::size_t> limits;
    for (const auto& segment : batch) {
      // The larger of the two limits, so that a French text already longer than the English one
      // would suggest can still be sent back whole.
      limits.push_back(
          std::max(kairo::answer_length_limit(segment.text_en), kairo::answer_length_limit(segment.text_fr)));
    }
    request.response_format = kairo::indexed_answer_format(limits);
  }
  auto response = post_chat_with_retries(kairo::to_json_text(request), {.failed = "QA", .request = "QA"}, stop);
  if (!response) return std::unexpected(response.error());
  if (!is_success(response->status)) {
    const std::string error_body =
        response->body_error ? std::string("Unable to read body") : text::to_utf8_lossy(response->body);
    return std::unexpected(
        ServiceError("QA failed with status: " + kairo::status_text(response->status) + " - Body: " + error_body));
  }
  if (const auto& body_error = response->body_error) {
    return std::unexpected(ServiceError("Failed to read QA response body", ServiceError(*body_error)));
  }
  auto parsed = kairo::read_chat_response(text::to_utf8_lossy(response->body));
  if (!parsed) return std::unexpected(ServiceError("Failed to parse QA chat response", ServiceError(parsed.error())));
  if (parsed->choices.empty()) return std::unexpected(ServiceError("No QA result"));

  auto answer = parse_translation_qa_response(trimmed(parsed->choices.front().message.content));
  if (!answer) return std::unexpected(answer.error());
  std::vector<QaCorrection> corrections;
  for (auto& entry : answer->segments) {
    // Compared before the conversion to size_t below. For a batch of 10, index 10 is dropped and 9
    // is the last one kept.
    if (entry.index >= batch.size()) continue;
    std::string text_fr = trimmed(entry.text_fr);
    // A blank correction would wipe out a translation, so the existing text stays.
    if (text_fr.empty()) continue;
    // A repeated index isn't filtered out: the caller applies the entries in order, and the last
    // one stands.
    corrections.push_back(QaCorrection{static_cast<std::size_t>(entry.index), std::move(text_fr)});
  }
  return corrections;
}

// Reads what lies between the first '{' and the last '}', so words or a code fence around the
// object don't matter. For "ok {a} end" the braces are at 3 and 5, and the 5 - 3 + 1 = 3
// characters "{a}" go to the parser. Text with further braces outside the object is taken in too
// and left for the parser to judge.
ServiceResult<kairo::TranslationQaResponse> parse_translation_qa_response(std::string_view content) {
  const auto open = content.find('{');
  if (open == std::string_view::npos) return std::unexpected(ServiceError("No JSON object start found in QA response"));
  const auto close = content.rfind('}');
  if (close == std::string_view::npos) return std::unexpected(ServiceError("No JSON object end found in QA response"));
  // In "} {" the last '}' comes before the first '{'; the unsigned length below would wrap around.
  if (close < open) return std::unexpected(ServiceError("Invalid JSON object boundaries in QA response"));
  auto parsed = kairo::read_translation_qa_response(content.substr(open, close - open + 1));
  if (!parsed) {
    return std::unexpected(ServiceError("Failed to parse translation QA JSON", ServiceError(parsed.error())));
  }
  return std::move(*parsed);
}

}  // namespace voxadeo
