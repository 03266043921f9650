/*
 * Drives translate_segments, and for single answers translate_text_with_context, against a
 * scripted test server. Segments are cleaned and cut into chunks, the chunks are translated by up
 * to three requests at once, and a review request follows when all translations are in. The tests
 * script answers, delays and failures before the call, then look at the result, the log lines, the
 * recorded requests and the recorded retry waits. As chunks run side by side, requests are found
 * by their content wherever their order of arrival is not fixed.
 */
#include <future>
#include <thread>

#include "kairo/prompts.hpp"
#include "kairo_fixture.hpp"

namespace voxadeo::testing {
namespace {

using TranslationTest = KairoTest;

// Segment i runs from 2i to 2i + 1.5 seconds, so segment 2 is " Sentence number 2." from 4.0 to
// 5.5. The texts are short enough to stay one chunk each, and the number lets a script or a check
// single out one chunk.
std::vector<TranscriptionSegment> numbered_segments(int n) {
  std::vector<TranscriptionSegment> out;
  for (int i = 0; i < n; ++i) out.push_back({i * 2.0, i * 2.0 + 1.5, " Sentence number " + std::to_string(i) + "."});
  return out;
}

// Drops the review request, which would otherwise upset the counts, and keeps the order of the
// log. A record without a "kind" is skipped, because value() falls back to an empty string where a
// plain lookup would not.
Json translations_in(const Json& log) {
  Json out = Json::array();
  for (const auto& r : log) {
    if (r.value("kind", "") == "translation") out.push_back(r);
  }
  return out;
}

TEST_F(TranslationTest, translates_each_chunk_in_order_and_sends_exact_request_bodies) {
  LogCapture logs;
  // The input carries outer spaces and a line feed. The English text in the results shows the
  // cleaning: "  How are\nyou?" becomes "How are you?".
  auto result = client().translate_segments({{0.0, 1.5, " Hello there."}, {1.5, 3.0, "  How are\nyou?"}});
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_EQ(result->size(), 2u);
  // "FR: " and the source text make up the test server's ordinary translation answer, so a
  // mixed-up chunk would show in the text.
  EXPECT_EQ((*result)[0], (TranslatedSegment{0.0, 1.5, "Hello there.", "FR: Hello there."}));
  EXPECT_EQ((*result)[1], (TranslatedSegment{1.5, 3.0, "How are you?", "FR: How are you?"}));

  const auto log = requests();
  const auto translations = translations_in(log);
  ASSERT_EQ(translations.size(), 2u);
  // Both chunks are in flight together, so either request may be logged first. The heading in the
  // search text matters: "Hello there." alone would also match the second request, where it is the
  // context before.
  const auto first = std::find_if(translations.begin(), translations.end(), [](const Json& r) {
    return r["body"].get<std::string>().find("SEGMENT À TRADUIRE :\\nHello there.") != std::string::npos;
  });
  ASSERT_NE(first, translations.end());
  // Turning the prompt into a JSON string lets dump() quote and escape it just as it must appear
  // inside the request body.
  const Json system_text = std::string(translation_system_prompt());
  // Compared as text and not as parsed JSON, so the order of the keys and the form of the numbers
  // count too. The first chunk has nothing before it, hence "(aucun)", and the second chunk is its
  // context after. In the raw literal, \n stands for the two characters of the JSON escape.
  EXPECT_EQ(
      (*first)["body"].get<std::string>(),
      R"({"model":"voxa-text","messages":[{"role":"system","content":)" + system_text.dump() +
          R"(},{"role":"user","content":"CONTEXTE AVANT :\n(aucun)\n\nSEGMENT À TRADUIRE :\nHello there.\n\nCONTEXTE APRÈS :\nHow are you?\n\nTraduis uniquement le SEGMENT À TRADUIRE en français naturel."}],"temperature":0.1,"max_tokens":2000})");
  EXPECT_EQ((*first)["path"], "/v1/chat/completions");
  EXPECT_EQ((*first)["headers"]["Content-Type"], "application/json");
  EXPECT_EQ((*first)["headers"]["Authorization"], "Bearer sk-test");

  // The review pass follows, one batch, after every translation.
  ASSERT_EQ(log.size(), 3u);
  // Position 2 is certain here, as the review starts only after both translations have been
  // answered.
  EXPECT_EQ(log[2]["kind"], "review");
  const Json qa_text = std::string(qa_system_prompt());
  // In "FR: FR: Hello there." the first "FR:" is the label the review request writes, and the
  // second belongs to the translation under review. The times are the segment's seconds in
  // subtitle form: 1.5 becomes 00:00:01.500.
  EXPECT_EQ(
      log[2]["body"].get<std::string>(),
      R"({"model":"voxa-text","messages":[{"role":"system","content":)" + qa_text.dump() +
          R"(},{"role":"user","content":"Révise ces segments. Retourne tous les segments reçus avec le même index, même si aucun changement n'est nécessaire.\n\n[0] 00:00:00.000 --> 00:00:01.500\nEN: Hello there.\nFR: FR: Hello there.\n\n[1] 00:00:01.500 --> 00:00:03.000\nEN: How are you?\nFR: FR: How are you?\n\n"}],"temperature":0.0,"max_tokens":6000})");

  EXPECT_EQ(logs.count("info 🌍 Translating EN→FR..."), 1u);
  // The three dots follow the preview even when nothing was cut, so they come after the sentence's
  // own full stop.
  EXPECT_EQ(logs.count("info   Segment 1/2: Hello there...."), 1u);
  EXPECT_EQ(logs.count("info   Segment 2/2: How are you?..."), 1u);
  EXPECT_EQ(logs.count("info 🔎 Reviewing translations with subtitle QA pass..."), 1u);
  EXPECT_EQ(logs.count("info ✅ Translation completed: 2 segments"), 1u);
  // Two segments gave two chunks, and the split line is logged only when the counts differ.
  EXPECT_EQ(logs.count("Split transcription"), 0u);
}

TEST_F(TranslationTest, an_empty_transcription_makes_no_request) {
  LogCapture logs;
  // Texts that are blank after trimming are dropped, so no chunk is left and the result is an
  // empty success, not an error.
  auto result = client().translate_segments({{0, 1, "  "}, {1, 2, ""}});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->empty());
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(logs.count("✅ Translation completed: 0 segments"), 1u);
  // The counts differ, 0 against 2, so the line appears although nothing was split.
  EXPECT_EQ(logs.count("info ✂️ Split transcription into 0 subtitle-timed chunks (from 2 segments)"), 1u);
  EXPECT_EQ(logs.count("Reviewing"), 0u);
}

TEST_F(TranslationTest, at_most_three_requests_run_at_once_and_results_land_by_position) {
  // Early chunks answer slowest, so completion order is the reverse of position.
  Json entries = Json::array();
  for (int i = 0; i < 9; ++i) {
    // The delays run from 360 ms for chunk 0 down to 40 ms for chunk 8. The match begins at the
    // heading because the sentence also appears as context in neighbouring requests, and it ends
    // with the full stop so that one number cannot match the start of a longer one.
    entries.push_back({{"action", "default"},
                       {"delay_ms", 40 * (9 - i)},
                       {"match", "TRADUIRE :\\nSentence number " + std::to_string(i) + "."}});
  }
  script({{"responses", {{"translation", entries}}}});
  auto result = client().translate_segments(numbered_segments(9));
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_EQ(result->size(), 9u);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ((*result)[i].text_fr, "FR: Sentence number " + std::to_string(i) + ".");
    EXPECT_EQ((*result)[i].start, i * 2.0);
  }
  // The full log is needed here, since requests() gives the list of requests without the server's
  // own counts.
  auto log = standin().log();
  ASSERT_TRUE(log);
  // An exact match checks both directions: never more than three at once, and the three places
  // really are used.
  EXPECT_EQ((*log)["peak_concurrency"], 3);
  // Nine translations and one review make ten requests, which fit into four connections only if
  // connections are used again.
  EXPECT_LE((*log)["connections"].get<int>(), 4) << "connections are reused";
}

// The wait doubles from 2000 to 4000 ms. Two answers are 429 and the third attempt succeeds, so no
// third warning is logged. A single chunk keeps the order of the waits fixed.
TEST_F(TranslationTest, rate_limits_wait_two_then_four_seconds) {
  LogCapture logs;
  script({{"responses", {{"translation", Json::array({{{"status", 429}, {"body", "slow"}, {"times", 2}}})}}}});
  auto result = client().translate_segments({{0, 1, "Once."}});
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ((*result)[0].text_fr, "FR: Once.");
  EXPECT_EQ(waits.waits(), (std::vector<long long>{2000, 4000}));
  EXPECT_EQ(logs.count("warning API rate limit hit, retrying (attempt 1/3)"), 1u);
  EXPECT_EQ(logs.count("warning API rate limit hit, retrying (attempt 2/3)"), 1u);
  EXPECT_EQ(logs.count("attempt 3/3"), 0u);
}

TEST_F(TranslationTest, a_rate_limited_chunk_keeps_its_place_while_it_waits) {
  // Chunk 0 is rate limited once and waits 50 ms; the others take 400 ms.
  // Were its place given up during the wait, chunk 3 would start at once,
  // before chunk 0's second attempt.
  script({{"responses",
           {{"translation", Json::array({{{"status", 429}, {"match", "TRADUIRE :\\nSentence number 0."}},
                                         {{"action", "default"}, {"delay_ms", 400}, {"times", 0}}})}}}});
  // This retry_wait takes the place of the fixture's recorder. It ignores the wait it is asked for
  // and really sleeps 50 ms, long enough for a freed place to be taken and short against the 400
  // ms of the others.
  KairoOptions options{.base_url = standin().base_url(), .retry_wait = [](std::chrono::milliseconds, std::stop_token) {
                         std::this_thread::sleep_for(std::chrono::milliseconds(50));
                       }};
  auto created = KairoClient::create("sk-test", std::move(options));
  ASSERT_TRUE(created);
  auto result = created->translate_segments(numbered_segments(4));
  ASSERT_TRUE(result) << result.error().text();
  std::vector<std::string> order;
  for (const auto& r : translations_in(requests())) {
    const std::string body = r["body"];
    const auto at = body.find("TRADUIRE :\\nSentence number ");
    // Takes one character after the heading, which is enough because the chunks are numbered 0 to
    // 3.
    order.push_back(body.substr(at + std::string_view("TRADUIRE :\\nSentence number ").size(), 1));
  }
  ASSERT_EQ(order.size(), 5u);
  // Five requests are four chunks and one retry. The first three start together in any order, so
  // only the last two are compared: chunk 0's second attempt, then chunk 3, which gets a place
  // when one of the 400 ms answers is done.
  EXPECT_EQ(std::vector<std::string>(order.begin() + 3, order.end()), (std::vector<std::string>{"0", "3"}));
}

// With "times" at 0 the 429 never runs out. The third one is still logged as a warning but leads
// to no wait, which is why three requests go with two waits.
TEST_F(TranslationTest, a_third_rate_limit_fails_after_three_warnings) {
  LogCapture logs;
  script({{"responses", {{"translation", Json::array({{{"status", 429}, {"times", 0}}})}}}});
  auto result = client().translate_segments({{0, 1, "Once."}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Translation failed: Max retries exceeded");
  EXPECT_EQ(waits.waits(), (std::vector<long long>{2000, 4000}));
  EXPECT_EQ(logs.count("warning API rate limit hit, retrying (attempt 3/3)"), 1u);
  EXPECT_EQ(translations_in(requests()).size(), 3u);
}

// A broken connection waits a flat 2000 ms before each new attempt, where a rate limit doubles its
// wait. Three attempts are the limit in both cases, but the final error texts differ.
TEST_F(TranslationTest, transport_failures_wait_two_seconds_and_fail_on_the_third) {
  LogCapture logs;
  script({{"responses", {{"translation", Json::array({{{"action", "reset"}, {"times", 2}}})}}}});
  auto recovered = client().translate_segments({{0, 1, "Once."}});
  ASSERT_TRUE(recovered) << recovered.error().text();
  EXPECT_EQ(waits.waits(), (std::vector<long long>{2000, 2000}));
  EXPECT_EQ(logs.count("warning API request failed, retrying: Failure when receiving data from the peer"), 2u);

  // The same fault without an end: the third failure is final and its cause is put into the error
  // text.
  script({{"responses", {{"translation", Json::array({{{"action", "reset"}, {"times", 0}}})}}}});
  auto failed = client().translate_segments({{0, 1, "Once."}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Translation failed after retries: Failure when receiving data from the peer");
}

TEST_F(TranslationTest, a_rejected_key_fails_after_every_chunk_made_its_one_request) {
  LogCapture logs;
  const std::string body = R"({"error":{"message":"Invalid API Key"}})";
  script({{"responses", {{"translation", Json::array({{{"status", 401}, {"body", body}, {"times", 0}}})}}}});
  // Every chunk gets the same 401, so the expected error is the same whichever chunk fails first.
  auto result = client().translate_segments(numbered_segments(5));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Translation failed with status: 401 Unauthorized - Body: " + body);
  // Failures are only looked at once every chunk has started; the chunks
  // still in flight then are aborted, possibly before their request arrives.
  EXPECT_EQ(logs.count("info   Segment 5/5: Sentence number 4...."), 1u);
  // Lower bounds, because how many of the last requests get through before the abort depends on
  // timing.
  EXPECT_GE(translations_in(requests()).size(), 3u);
  EXPECT_GE(logs.count("error ❌ API Error 401 Unauthorized: " + body), 1u);
  // A 401 is not worth another attempt, so no wait may be recorded.
  EXPECT_TRUE(waits.waits().empty());
}

TEST_F(TranslationTest, the_first_failure_aborts_the_requests_still_in_flight) {
  // Chunk 0 fails at once; chunks 1 and 2 would never be answered. The client's
  // own limit is far away, so returning at all shows they were aborted.
  script({{"responses",
           {{"translation",
             Json::array(
                 {{{"status", 500}, {"body", "boom"}, {"delay_ms", 200}, {"match", "TRADUIRE :\\nSentence number 0."}},
                  {{"action", "hang"}, {"times", 0}}})}}}});
  // Three chunks fill the three places, so all of them start at once. The 200 ms delay on chunk 0
  // leaves the other two time to reach the server before they are aborted.
  auto result = client("sk-test", std::chrono::seconds(300)).translate_segments(numbered_segments(3));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Translation failed with status: 500 Internal Server Error - Body: boom");

  // The stand-in sees both hanging requests closed by the client.
  for (int tries = 0; tries < 500; ++tries) {
    const auto log = requests();
    int gone = 0;
    for (const auto& r : log) gone += r.value("outcome", "") == "client_gone" ? 1 : 0;
    if (gone == 2) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "hanging requests were not aborted: " << requests().dump();
}

TEST_F(TranslationTest, the_callers_stop_ends_the_translation_at_once) {
  script({{"responses", {{"translation", Json::array({{{"action", "hang"}, {"times", 0}}})}}}});
  // Declared before the thread that uses it: locals are destroyed in reverse order, so the jthread
  // joins while the stop source still exists.
  std::stop_source stop;
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  // Four chunks for three places: three requests hang and the fourth chunk has none, so the stop
  // has to end both situations. The limit of 300 s is far too long to be what ends the call.
  auto result = client("sk-test", std::chrono::seconds(300)).translate_segments(numbered_segments(4), stop.get_token());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Translation was cancelled");
}

TEST_F(TranslationTest, a_stop_at_any_moment_always_ends_the_translation) {
  // Quick answers keep the workers moving between requests, where a stop
  // finds none of them inside one; the translation must end all the same.
  auto translating = client("sk-test", std::chrono::seconds(300));
  const auto segments = numbered_segments(12);
  // The stop comes 0 to 59 * 250 = 14750 µs after the start, in steps of 250 µs, so it falls on
  // many different points of the work.
  for (int moment = 0; moment < 60; ++moment) {
    std::stop_source stop;
    // The lambda refers to the round's own stop source. The future is declared after it and,
    // coming from std::async, waits for the task when destroyed, so the source outlives the task.
    auto done =
        std::async(std::launch::async, [&] { return translating.translate_segments(segments, stop.get_token()); });
    std::this_thread::sleep_for(std::chrono::microseconds(moment * 250));
    stop.request_stop();
    // Ten seconds is well below the client's limit of 300 s, so a call that ends only by its time
    // limit counts as stuck.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "stopped after " << moment * 250 << " µs, it never returned";
    auto result = done.get();
    // A late stop may find the work already finished, so success is accepted. An error must be the
    // cancellation and nothing else.
    if (!result) {
      EXPECT_EQ(result.error().text(), "Translation was cancelled");
    }
  }
}

TEST_F(TranslationTest, success_answers_are_trimmed_or_give_the_named_errors) {
  // 199 braces, the two bytes of "é" and 99 letters make 300 bytes. A cut at 200 bytes would fall
  // between the two bytes of "é", so the preview keeps 199 bytes and then adds the dots.
  const std::string accented_300 = std::string(199, '{') + "é" + std::string(99, 'x');
  const std::string long_preview = std::string(199, '{') + "...";
  struct Case {
    const char* name;
    Json entry;
    std::string want_text;   // when it succeeds
    std::string want_error;  // prefix of the error text, when it fails
  };
  // "content" scripts only the message text, "body" the whole answer. An answer that is empty
  // after trimming counts as success. Invalid UTF-8 is replaced here, while transcription refuses
  // it, and the expected text is split because "c" would otherwise join the hex escape before it.
  const Case cases[] = {
      {"spaces and a trailing line feed", {{"content", "  Bonjour \"toi\"\nici\n"}}, "Bonjour \"toi\"\nici", ""},
      {"empty after trimming", {{"content", "   "}}, "", ""},
      {"no choices", {{"body", R"({"choices":[]})"}}, "", "No translation result"},
      {"null content",
       {{"body", R"({"choices":[{"message":{"role":"assistant","content":null}}]})"}},
       "",
       R"(JSON parse error: invalid type for `content`: null, expected a string (Body preview: {"choices":[{"message":{"role":"assistant","content":null}}]}))"},
      {"number where a string belongs",
       {{"body", R"({"choices":[{"message":{"role":"assistant","content":5}}]})"}},
       "",
       "JSON parse error: invalid type for `content`: integer `5`, expected a string"},
      {"300-byte body cut inside an accented letter", {{"body", accented_300}}, "", "JSON parse error: "},
      {"50 MB body", {{"action", "big"}, {"size", 50 * 1024 * 1024}}, "", "JSON parse error: "},
      {"truncated body",
       {{"action", "truncate"}, {"content", "Bonjour"}, {"truncate_at", 20}},
       "",
       "Failed to read response body"},
      {"invalid utf-8 is replaced",
       {{"body_hex",
         "7b2263686f69636573223a5b7b226d657373616765223a7b22726f6c65223a2261222c22636f6e74656e74223a2262ff63227d7d5d7"
         "d"}},
       "b\xEF\xBF\xBD"
       "c",
       ""},
  };
  for (const auto& c : cases) {
    // One entry answers one request, so a retry would meet the ordinary answer and succeed. The
    // failing rows therefore also show that a bad or truncated success body is not asked for
    // again.
    script({{"responses", {{"translation", Json::array({c.entry})}}}});
    auto result = client().translate_text_with_context("Hi", {}, {});
    if (c.want_error.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().text();
      EXPECT_EQ(*result, c.want_text) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      // Only the start is compared, as the JSON parser's own details may follow.
      EXPECT_TRUE(result.error().text().starts_with(c.want_error)) << c.name << ": " << result.error().text();
    }
  }
  // The preview of the accented body stops before the split letter.
  script({{"responses", {{"translation", Json::array({{{"body", accented_300}}})}}}});
  auto accented = client().translate_text_with_context("Hi", {}, {});
  ASSERT_FALSE(accented);
  EXPECT_TRUE(accented.error().text().ends_with(" (Body preview: " + long_preview + ")")) << accented.error().text();
  script({{"responses", {{"translation", Json::array({{{"action", "big"}, {"size", 50 * 1024 * 1024}}})}}}});
  auto big = client().translate_text_with_context("Hi", {}, {});
  ASSERT_FALSE(big);
  // One-byte letters can be cut anywhere, so this preview has the full 200 bytes, against 199 for
  // the accented body.
  EXPECT_TRUE(big.error().text().ends_with(" (Body preview: " + std::string(200, 'x') + "...)"));
}

// A timeout takes the same path as a reset connection: three attempts of one second each, with two
// recorded waits of 2000 ms between them.
TEST_F(TranslationTest, a_server_that_never_answers_is_retried_then_reported) {
  script({{"responses", {{"translation", Json::array({{{"action", "hang"}, {"times", 0}}})}}}});
  auto result = client("sk-test", std::chrono::seconds(1)).translate_text_with_context("Hi", {}, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Translation failed after retries: Timeout was reached");
  EXPECT_EQ(waits.waits(), (std::vector<long long>{2000, 2000}));
}

TEST_F(TranslationTest, long_segments_are_split_before_translation) {
  LogCapture logs;
  const std::string text =
      "The president paid his respects to the victims of the shooting on Sunday. He said the nation stands "
      "together and will not be divided.";
  auto result = client().translate_segments({{3.0, 11.0, text}});
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 2u);
  // The time is shared out by text length: the first sentence has 73 characters and the second 59,
  // together 132 without the space between them. The cut lies at 3.0 + 8.0 * 73 / 132, about 7.42
  // s. The comparison is exact, so the brackets matter: another order of operations could round
  // differently.
  EXPECT_EQ((*result)[0].end, 3.0 + 8.0 * (73.0 / 132.0));
  EXPECT_EQ((*result)[1].text_fr, "FR: He said the nation stands together and will not be divided.");
  EXPECT_EQ(logs.count("info ✂️ Split transcription into 2 subtitle-timed chunks (from 1 segments)"), 1u);
  // The preview is cut after 50 characters, which here ends on the space after "of".
  EXPECT_EQ(logs.count("info   Segment 1/2: The president paid his respects to the victims of ..."), 1u);
}

}  // namespace
}  // namespace voxadeo::testing
