#include <fstream>
#include <thread>

#include "kairo_fixture.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo::testing {
namespace {

using RateLimitTest = KairoTest;

// Segment 3 runs from 6.0 to 7.5 s with the text " Sentence number 3."; the leading space is gone
// from the expected translations.
std::vector<TranscriptionSegment> numbered_segments(int n) {
  std::vector<TranscriptionSegment> out;
  for (int i = 0; i < n; ++i) out.push_back({i * 2.0, i * 2.0 + 1.5, " Sentence number " + std::to_string(i) + "."});
  return out;
}

Json rate_limited(int status, Json headers, int times = 1) {
  return {{"status", status},
          {"body", R"({"error":{"message":"slow down"}})"},
          {"headers", std::move(headers)},
          {"times", times}};
}

// A client that really waits, for the runs against the stand-in's limiter.
KairoClient waiting_client(Standin& standin) {
  auto created = KairoClient::create("sk-test", KairoOptions{.base_url = standin.base_url()});
  EXPECT_TRUE(created);
  return std::move(*created);
}

// Every request arriving after an answer that announced a moment, and before
// that moment, must have been on its way already: one of the other two
// workers' requests. A worker that passed the gate while the announcing answer
// was still travelling back is on its way too; on a loaded machine that can
// take a while, so arrivals in the first moments after the answer are not
// counted. A client without a shared gate sends its next requests a second or
// more before the announced moment, well past that margin.
constexpr double kOnItsWayMarginMs = 300.0;

void expect_announced_moments_respected(const Json& log) {
  for (const auto& announcing : log) {
    if (!announcing.contains("announced_ms")) continue;
    const double from = announcing["arrived_ms"], until = announcing["announced_ms"];
    int early = 0;
    for (const auto& r : log) {
      const double at = r["arrived_ms"];
      // With a request that arrived at 500 ms and announced 2000 ms, an arrival at 700 is within
      // the margin and one at 2000 is on time, but one at 1200 counts as early.
      if (at > from + kOnItsWayMarginMs && at < until) ++early;
    }
    EXPECT_LE(early, 2) << "requests arrived between " << from << " ms and the announced " << until << " ms";
  }
}

void expect_translated_in_order(const ServiceResult<std::vector<TranslatedSegment>>& result, int n) {
  ASSERT_TRUE(result) << result.error().text();
  // Settles the size before the loop indexes into the result.
  ASSERT_EQ(result->size(), static_cast<std::size_t>(n));
  // Workers may finish out of order, so position i has to hold sentence i again.
  for (int i = 0; i < n; ++i) EXPECT_EQ((*result)[i].text_fr, "FR: Sentence number " + std::to_string(i) + ".");
}

TEST_F(RateLimitTest, a_hundred_chunks_finish_against_ten_requests_per_two_seconds) {
  // 103 served requests at ten per window need eleven windows, so this run spends about twenty
  // seconds in real waits.
  script({{"rate_limit", {{"requests", 10}, {"window_ms", 2000}, {"headers", "retry_after"}}}});
  auto result = waiting_client(standin()).translate_segments(numbered_segments(100));
  expect_translated_in_order(result, 100);

  const auto log = standin().log();
  ASSERT_TRUE(log);
  EXPECT_LE((*log)["peak_concurrency"].get<int>(), 3);
  int limited = 0;
  for (const auto& r : (*log)["requests"]) limited += r.value("limited", false) ? 1 : 0;
  EXPECT_GT(limited, 0) << "the limit was reached";
  // Refused requests are taken off first. Each segment is a chunk of its own, and the reviews go
  // in batches of 40, 40 and 20.
  EXPECT_EQ((*log)["requests"].size() - static_cast<std::size_t>(limited), 103u) << "100 chunks and 3 review batches";
  expect_announced_moments_respected((*log)["requests"]);
}

TEST_F(RateLimitTest, the_x_ratelimit_headers_alone_are_enough) {
  LogCapture logs;
  script({{"rate_limit", {{"requests", 10}, {"window_ms", 2000}, {"headers", "ratelimit"}}}});
  auto result = waiting_client(standin()).translate_segments(numbered_segments(25));
  expect_translated_in_order(result, 25);
  const auto log = standin().log();
  ASSERT_TRUE(log);
  EXPECT_LE((*log)["peak_concurrency"].get<int>(), 3);
  expect_announced_moments_respected((*log)["requests"]);
  // How often the gate closes depends on timing, so one line is enough.
  EXPECT_GE(logs.count("info Rate limit reached, next request in "), 1u);
}

TEST_F(RateLimitTest, the_other_workers_hold_their_next_request_until_the_announced_moment) {
  // Chunk 0 is told to come back in a second; the others answer after 300 ms,
  // well before that, and their workers must not send their next chunk early.
  script({{"responses",
           {{"translation",
             Json::array(
                 {{{"status", 429}, {"headers", {{"Retry-After", "1"}}}, {"match", "TRADUIRE :\\nSentence number 0."}},
                  {{"action", "default"}, {"delay_ms", 300}, {"times", 0}}})}}}});
  auto result = waiting_client(standin()).translate_segments(numbered_segments(6));
  expect_translated_in_order(result, 6);

  Json translations = Json::array();
  for (const auto& r : requests()) {
    if (r.value("kind", "") == "translation") translations.push_back(r);
  }
  // Six chunks, plus chunk 0 sent a second time.
  ASSERT_EQ(translations.size(), 7u);
  // Stays negative if no request is marked as the scripted refusal, which the assertion after the
  // loop catches.
  double told_at = -1;
  for (const auto& r : translations) {
    if (r.value("scripted", "") == "answer") told_at = r["arrived_ms"];
  }
  ASSERT_GE(told_at, 0);
  // The first three requests are the workers' opening ones, sent before the refusal was known. The
  // four after them, the retry included, must keep to the announced second.
  for (std::size_t i = 3; i < translations.size(); ++i) {
    EXPECT_GE(translations[i]["arrived_ms"].get<double>(), told_at + 1000.0) << translations[i]["body"];
  }
}

TEST_F(RateLimitTest, waits_above_a_minute_are_capped_and_ten_minutes_in_all_fail_with_the_usual_text) {
  LogCapture logs;
  script({{"responses", {{"translation", Json::array({rate_limited(429, {{"Retry-After", "120"}}, 0)})}}}});
  auto result = client().translate_text_with_context("Hi", {}, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Translation failed: Max retries exceeded");
  // 120 s is cut to 60 s, and ten such waits make exactly the allowed ten minutes; an eleventh
  // would pass it. The recorder returns at once, so the allowance is reckoned from the delays
  // asked for, not from the clock.
  EXPECT_EQ(waits.waits(), std::vector<long long>(10, 60000));
  // The first attempt and one after each of the ten waits.
  EXPECT_EQ(requests().size(), 11u);
  EXPECT_EQ(logs.count("warning API rate limit hit, retrying in 60.0 s as the service asks"), 10u);
  EXPECT_EQ(logs.count("warning API rate limit hit, giving up: the waits would pass 10 minutes"), 1u);
}

TEST_F(RateLimitTest, named_waits_are_taken_as_asked_and_answers_without_one_keep_the_fixed_schedule) {
  struct Case {
    const char* name;
    Json entries;
    std::vector<long long> want_waits;
    std::string want_error;  // empty: the translation succeeds
  };
  // Where two reset headers differ, the longer counts: 6m0s beats 250ms and is then capped to
  // 60000. In the mixed case the named 1000 uses up no attempt, so the fixed schedule still gives
  // its 2000 and 4000 before the third refusal without a wait ends the call.
  const Case cases[] = {
      {"retry-after seconds", Json::array({rate_limited(429, {{"Retry-After", "3"}})}), {3000}, ""},
      {"reset headers, the longer one",
       Json::array(
           {rate_limited(429, {{"x-ratelimit-reset-requests", "250ms"}, {"x-ratelimit-reset-tokens", "6m0s"}})}),
       {60000},
       ""},
      {"named waits use up no attempt",
       Json::array({rate_limited(429, {{"Retry-After", "1"}}, 4)}),
       {1000, 1000, 1000, 1000},
       ""},
      {"a named wait, then the fixed schedule",
       Json::array({rate_limited(429, {{"Retry-After", "1"}}), rate_limited(429, Json::object(), 0)}),
       {1000, 2000, 4000},
       "Translation failed: Max retries exceeded"},
      {"503 with a wait", Json::array({rate_limited(503, {{"Retry-After", "2"}})}), {2000}, ""},
      {"503 without one fails at once",
       Json::array({{{"status", 503}, {"body", "busy"}}}),
       {},
       "Translation failed with status: 503 Service Unavailable - Body: busy"},
      {"an unreadable wait is none",
       Json::array({rate_limited(429, {{"Retry-After", "later"}}, 0)}),
       {2000, 4000},
       "Translation failed: Max retries exceeded"},
  };
  for (const auto& c : cases) {
    // A recorder per case, since the fixture's own would carry waits over from one case to the
    // next.
    WaitRecorder recorder;
    // The cases rely on a new script replacing the one before: an entry with times 0 never runs
    // out and would otherwise answer the next case.
    script({{"responses", {{"translation", c.entries}}}});
    auto created =
        KairoClient::create("sk-test", KairoOptions{.base_url = standin().base_url(), .retry_wait = recorder.seam()});
    ASSERT_TRUE(created);
    auto result = created->translate_text_with_context("Hi", {}, {});
    EXPECT_EQ(recorder.waits(), c.want_waits) << c.name;
    if (c.want_error.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().text();
      EXPECT_EQ(*result, "FR: Hi") << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().text(), c.want_error) << c.name;
    }
  }
}

TEST_F(RateLimitTest, an_exhausted_window_holds_the_next_request_until_its_reset) {
  script({{"responses",
           {{"translation",
             Json::array({{{"action", "default"},
                           {"headers",
                            {{"x-ratelimit-remaining-requests", "0"}, {"x-ratelimit-reset-requests", "1.5s"}}}}})}}}});
  auto result = client().translate_segments({{0, 1, "Once."}});
  ASSERT_TRUE(result) << result.error().text();
  // The review request that follows waits for the reset; none was refused.
  const auto recorded = waits.waits();
  ASSERT_EQ(recorded.size(), 1u);
  // The wait runs to the reset moment, so the time already passed since the answer comes off the
  // 1500 ms; the range leaves up to half a second for a slow machine.
  EXPECT_GT(recorded[0], 1000);
  EXPECT_LE(recorded[0], 1500);
  // One translation and one review.
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(RateLimitTest, a_review_batch_waits_as_asked) {
  LogCapture logs;
  // The refusal serves the first review request, the correction its retry.
  script({{"responses",
           {{"review", Json::array({rate_limited(429, {{"Retry-After", "3"}}),
                                    {{"content", R"({"segments":[{"index":0,"text_fr":"corrigé"}]})"}}})}}}});
  const auto output = client().review_translated_segments({{0, 1, "en", "fr"}});
  EXPECT_EQ(output[0].text_fr, "corrigé");
  EXPECT_EQ(waits.waits(), (std::vector<long long>{3000}));
  EXPECT_EQ(logs.count("warning QA rate limit hit, retrying in 3.0 s as the service asks"), 1u);
}

TEST_F(RateLimitTest, a_rate_limited_transcription_is_sent_again_after_the_wait) {
  TempDir dir;
  const std::string audio(100000, 'a');
  write_file(dir / "audio.flac", audio);
  LogCapture logs;
  script({{"responses", {{"transcriptions", Json::array({rate_limited(429, {{"Retry-After", "1"}})})}}}});
  auto segments = client().transcribe_audio(dir / "audio.flac");
  ASSERT_TRUE(segments) << segments.error().text();
  ASSERT_EQ(segments->size(), 1u);
  EXPECT_EQ((*segments)[0].text, " Received 100000 bytes.") << "the whole file went again";
  EXPECT_EQ(waits.waits(), (std::vector<long long>{1000}));
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_EQ(logs.count("warning Transcription rate limit hit, retrying in 1.0 s as the service asks"), 1u);

  // Past the allowance it fails with the usual text.
  script({{"responses", {{"transcriptions", Json::array({rate_limited(429, {{"Retry-After", "60"}}, 0)})}}}});
  // The recorded waits return at once, so using up the ten minutes takes no real time here.
  auto refused = client().transcribe_audio(dir / "audio.flac");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            R"(Transcription failed: 429 Too Many Requests - {"error":{"message":"slow down"}})");
}

TEST_F(RateLimitTest, a_stop_ends_a_long_wait_at_once) {
  script({{"responses", {{"translation", Json::array({rate_limited(429, {{"Retry-After", "60"}}, 0)})}}}});
  std::stop_source stop;
  // Declared after the stop source it refers to, so it is joined before that source is destroyed.
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  // Needs the client that really waits: the recorder ignores the stop token and returns at once,
  // leaving no wait to interrupt.
  auto result = waiting_client(standin()).translate_segments(numbered_segments(4), stop.get_token());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Translation was cancelled");
  // Half of the 60 s wait: staying below it shows that the wait was cut short, with room for a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

}  // namespace
}  // namespace voxadeo::testing
