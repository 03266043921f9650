/*
 * Checks the review pass over finished translations: what a batch's message holds, how corrections
 * are merged, and what happens when a batch fails. A failed batch gives the caller no error; its
 * segments come back unchanged and a warning is logged. The tests therefore compare output with
 * input and count log lines, next to the recorded waits where retries matter.
 */
#include "kairo_fixture.hpp"

namespace voxadeo::testing {
namespace {

using ReviewTest = KairoTest;

// Segment 40 runs from 40.0 to 41.0 s with the texts "en 40" and "fr 40"; the differing texts let
// a script pick out one batch.
std::vector<TranslatedSegment> translated(int n) {
  std::vector<TranslatedSegment> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({i * 1.0, i + 1.0, "en " + std::to_string(i), "fr " + std::to_string(i)});
  }
  return out;
}

Json reviews_in(const Json& log) {
  Json out = Json::array();
  for (const auto& r : log) {
    if (r.value("kind", "") == "review") out.push_back(r);
  }
  return out;
}

// The segments under review are in the second message of the chat request.
std::string user_message(const Json& request) { return request["json"]["messages"][1]["content"]; }

TEST_F(ReviewTest, batches_of_forty_are_reviewed_one_after_another_and_a_broken_one_is_skipped) {
  LogCapture logs;
  // The second batch holds "en 40"; its answer is broken JSON.
  script(
      {{"responses", {{"review", Json::array({{{"content", "{\"segments\": [oops]}"}, {"match", "EN: en 40\\n"}}})}}}});
  // Makes batches of 40, 40 and 5.
  const auto input = translated(85);
  const auto output = client().review_translated_segments(input);
  EXPECT_EQ(output, input);

  // Batches go out one after another, so the order in the log is the order of the batches.
  const auto reviews = reviews_in(requests());
  ASSERT_EQ(reviews.size(), 3u);
  EXPECT_NE(user_message(reviews[0]).find("[39] 00:00:39.000 --> 00:00:40.000\nEN: en 39\nFR: fr 39\n\n"),
            std::string::npos);
  const std::string third = user_message(reviews[2]);
  // Numbering starts again at 0 in each batch while the times stay absolute: segment 80 is [0] at
  // 00:01:20.
  EXPECT_NE(third.find("\n\n[0] 00:01:20.000 --> 00:01:21.000\nEN: en 80\nFR: fr 80\n\n"), std::string::npos);
  EXPECT_TRUE(third.ends_with("[4] 00:01:24.000 --> 00:01:25.000\nEN: en 84\nFR: fr 84\n\n"));
  EXPECT_EQ(third.find("[5]"), std::string::npos);
  // The warning counts segments from one, so indexes 40 to 79 read as 41-80. The newline in the
  // search text makes sure nothing follows the message.
  EXPECT_EQ(logs.count("warning Translation QA batch 41-80 skipped: Failed to parse translation QA JSON\n"), 1u);
  EXPECT_EQ(logs.count("skipped"), 1u);
}

TEST_F(ReviewTest, corrections_replace_only_the_french_texts_they_name) {
  // The answer comes inside a code fence, and its entries cover padded text, an index named twice,
  // a blank text and an index past the batch.
  const std::string answer = R"(```json
{"segments":[
  {"index":1,"text_fr":"  corrigé un  "},
  {"index":3,"text_fr":"premier"},
  {"index":3,"text_fr":"second"},
  {"index":2,"text_fr":"   "},
  {"index":40,"text_fr":"hors lot"}
]}
```)";
  script({{"responses", {{"review", Json::array({{{"content", answer}}})}}}});
  // Forty segments fill exactly one batch with indexes 0 to 39, which puts the answer's 40 just
  // past the end.
  const auto input = translated(40);
  const auto output = client().review_translated_segments(input);
  ASSERT_EQ(output.size(), 40u);
  for (std::size_t i = 0; i < output.size(); ++i) {
    EXPECT_EQ(output[i].start, input[i].start);
    EXPECT_EQ(output[i].text_en, input[i].text_en);
    // Padding is trimmed, the later of two corrections wins, and the blank text and index 40
    // change nothing.
    const std::string want = i == 1 ? "corrigé un" : i == 3 ? "second" : input[i].text_fr;
    EXPECT_EQ(output[i].text_fr, want) << i;
  }
}

TEST_F(ReviewTest, failing_batches_are_skipped_with_the_named_warnings) {
  struct Case {
    const char* name;
    Json entry;
    std::string warning;
    std::vector<long long> waits;
  };
  // A negative index costs the whole batch its corrections, unlike one past the end, which is
  // passed over. Three attempts leave two waits between them: 2000 then 4000 after a 429, but 2000
  // both times after a dropped connection.
  const Case cases[] = {
      {"plain text", {{"content", "Tout est correct."}}, "skipped: No JSON object start found in QA response", {}},
      {"negative index",
       {{"content", R"({"segments":[{"index":-1,"text_fr":"x"}]})"}},
       "skipped: Failed to parse translation QA JSON",
       {}},
      {"no choices", {{"body", R"({"choices":[]})"}}, "skipped: No QA result", {}},
      {"not a chat answer", {{"body", "<html>"}}, "skipped: Failed to parse QA chat response", {}},
      {"truncated",
       {{"action", "truncate"}, {"content", "x"}, {"truncate_at", 5}},
       "skipped: Failed to read QA response body",
       {}},
      {"status",
       {{"status", 503}, {"body", "later"}},
       "skipped: QA failed with status: 503 Service Unavailable - Body: later",
       {}},
      {"rate limited thrice",
       {{"status", 429}, {"times", 3}},
       "skipped: QA failed: Max retries exceeded",
       {2000, 4000}},
      {"reset thrice",
       {{"action", "reset"}, {"times", 3}},
       "skipped: QA failed after retries: Failure when receiving data from the peer",
       {2000, 2000}},
  };
  for (const auto& c : cases) {
    // A capture per case, so the count below sees this case's lines only.
    LogCapture logs;
    WaitRecorder local;
    script({{"responses", {{"review", Json::array({c.entry})}}}});
    auto created =
        KairoClient::create("sk-test", KairoOptions{.base_url = standin().base_url(), .retry_wait = local.seam()});
    ASSERT_TRUE(created);
    const auto input = translated(3);
    EXPECT_EQ(created->review_translated_segments(input), input) << c.name;
    EXPECT_EQ(logs.count("warning Translation QA batch 1-3 " + c.warning + "\n"), 1u) << c.name << "\n" << logs.text();
    EXPECT_EQ(local.waits(), c.waits) << c.name;
  }
}

TEST_F(ReviewTest, rate_limit_then_success_applies_the_corrections) {
  LogCapture logs;
  // Two refusals still leave the third and last attempt, which brings the correction.
  script({{"responses",
           {{"review", Json::array({{{"status", 429}, {"times", 2}},
                                    {{"content", R"({"segments":[{"index":0,"text_fr":"Salut"}]})"}}})}}}});
  const auto output = client().review_translated_segments(translated(2));
  EXPECT_EQ(output[0].text_fr, "Salut");
  // The answer names index 0 only, so the second segment keeps its text.
  EXPECT_EQ(output[1].text_fr, "fr 1");
  EXPECT_EQ(waits.waits(), (std::vector<long long>{2000, 4000}));
  EXPECT_EQ(logs.count("warning QA rate limit hit, retrying (attempt 1/3)"), 1u);
  EXPECT_EQ(logs.count("warning QA rate limit hit, retrying (attempt 2/3)"), 1u);
}

}  // namespace
}  // namespace voxadeo::testing
