// The grouped translation against the stand-in: one request per group, the
// index-keyed answer checked, a group whose answer cannot be used translated
// again chunk by chunk, and the run's limits as for single chunks.

#include <future>
#include <set>
#include <thread>

#include "kairo/prompts.hpp"
#include "kairo_fixture.hpp"

namespace voxadeo::testing {
namespace {

using GroupedTranslationTest = KairoTest;

// Segment i runs from 2i to 2i + 1.5 seconds, so number 17 spans 34.0 to 35.5. The leading space
// in the text is deliberate: the results are expected without it.
std::vector<TranscriptionSegment> numbered_segments(int n) {
  std::vector<TranscriptionSegment> out;
  for (int i = 0; i < n; ++i) out.push_back({i * 2.0, i * 2.0 + 1.5, " Sentence number " + std::to_string(i) + "."});
  return out;
}

// Keeps the log's order. A record without a kind counts as an empty one and is skipped instead of
// throwing.
Json of_kind(const Json& log, std::string_view kind) {
  Json out = Json::array();
  for (const auto& r : log) {
    if (r.value("kind", "") == kind) out.push_back(r);
  }
  return out;
}

// Message 0 is the system prompt and message 1 the user's text.
std::string user_message(const Json& request) { return request["json"]["messages"][1]["content"]; }

// The chunk numbers that were sent on their own, in any order.
std::set<int> single_chunks(const Json& log) {
  std::set<int> out;
  constexpr std::string_view kMarker = "TRADUIRE :\nSentence number ";
  for (const auto& r : of_kind(log, "translation")) {
    const std::string text = user_message(r);
    // stoi stops at the full stop, so "Sentence number 14." gives 14. Each translation request
    // must contain the marker for this to hold. The set hides repeats, so callers that care also
    // count the requests.
    out.insert(std::stoi(text.substr(text.find(kMarker) + kMarker.size())));
  }
  return out;
}

class Grouped : public GroupedTranslationTest {
 protected:
  KairoClient grouped_client(std::size_t group_size, bool schema = false,
                             std::chrono::seconds timeout = std::chrono::seconds(60)) {
    // Retry waits go to the fixture's recorder, which lets a test compare their lengths.
    auto created = KairoClient::create("sk-test", KairoOptions{.base_url = standin().base_url(),
                                                               .timeout = timeout,
                                                               .retry_wait = waits.seam(),
                                                               .grouped_translation = true,
                                                               .translation_group_size = group_size,
                                                               .json_schema_answers = schema});
    // An ASSERT returns without a value and would not compile in a function that returns a client.
    EXPECT_TRUE(created);
    return std::move(*created);
  }
};

TEST_F(Grouped, even_groups_make_one_request_each_and_give_the_chunks_own_french) {
  LogCapture logs;
  // 50 chunks by 24 at most: three groups of 17, 17 and 16.
  auto result = grouped_client(24).translate_segments(numbered_segments(50));
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_EQ(result->size(), 50u);
  for (int i = 0; i < 50; ++i) {
    // Checks times, source and French together: an answer put at the wrong index would show up as
    // another sentence's text.
    EXPECT_EQ((*result)[i], (TranslatedSegment{i * 2.0, i * 2.0 + 1.5, "Sentence number " + std::to_string(i) + ".",
                                               "FR: Sentence number " + std::to_string(i) + "."}));
  }
  const Json log = requests();
  const Json groups = of_kind(log, "grouped");
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_TRUE(of_kind(log, "translation").empty());
  EXPECT_EQ(of_kind(log, "review").size(), 2u);  // the review as before: 40 and 10

  // A set, because groups overlap in time and their order in the log is not fixed.
  std::set<std::string> sizes;
  for (const auto& g : groups) {
    const std::string text = user_message(g);
    EXPECT_EQ(g["json"]["messages"][0]["content"], grouped_translation_system_prompt());
    EXPECT_EQ(g["json"]["temperature"], 0.1);
    EXPECT_FALSE(g["json"].contains("response_format"));
    // The group is found by its content for the same reason. It holds chunks 17 to 33, numbered
    // again from 0 to 16 inside the request.
    if (text.find("[0] Sentence number 17.") != std::string::npos) {
      // The middle group, with two chunks of context on each side.
      EXPECT_EQ(text.substr(0, text.find("\n[1] ")),
                "CONTEXTE AVANT :\nSentence number 15.\nSentence number 16.\n\nSEGMENTS À TRADUIRE :\n"
                "[0] Sentence number 17.");
      EXPECT_NE(text.find("[16] Sentence number 33.\n\nCONTEXTE APRÈS :\nSentence number 34.\nSentence number "
                          "35.\n\n"),
                std::string::npos)
          << text;
    }
    // The last "\n[" starts the group's final numbered line; skipping those two characters leaves
    // the two digits of its index. The context after it has no brackets, so it cannot be matched.
    // Groups under eleven chunks would need another cut.
    sizes.insert(text.substr(text.rfind("\n[") + 2, 2));
  }
  EXPECT_EQ(sizes, (std::set<std::string>{"16", "15"}));  // last indices: groups of 17, 17, 16
  // Every chunk's progress line, once, in order.
  EXPECT_EQ(logs.count("info   Segment "), 50u);
  // Segment 17 closes the first group and 18 opens the second, so this checks the order across a
  // group boundary.
  EXPECT_LT(logs.text().find("Segment 17/50"), logs.text().find("Segment 18/50"));
  EXPECT_EQ(logs.count("warning"), 0u);
}

TEST_F(Grouped, an_unusable_answer_sends_that_group_alone_chunk_by_chunk) {
  // Nine chunks in groups of three; the middle group's answer is at fault.
  const std::string three_ok = R"({"index":0,"text_fr":"a"},{"index":1,"text_fr":"b"},{"index":2,"text_fr":"c"})";
  struct Case {
    std::string_view name;
    // The scripted answer for the middle group; the loop adds the match that ties it to that
    // group.
    Json entry;
    std::string_view warning;
  };
  const Case cases[] = {
      {"index missing",
       {{"content", R"({"segments":[{"index":0,"text_fr":"a"},{"index":2,"text_fr":"c"}]})"}},
       "index 1 missing"},
      {"index repeated",
       {{"content", R"({"segments":[)" + three_ok + R"(,{"index":1,"text_fr":"b"}]})"}},
       "index 1 answered twice"},
      {"extra index",
       {{"content", R"({"segments":[)" + three_ok + R"(,{"index":3,"text_fr":"d"}]})"}},
       "index 3 out of range for 3 segments"},
      {"index out of range",
       {{"content", R"({"segments":[{"index":0,"text_fr":"a"},{"index":1,"text_fr":"b"},{"index":9,"text_fr":"c"}]})"}},
       "index 9 out of range for 3 segments"},
      {"empty text",
       {{"content", R"({"segments":[{"index":0,"text_fr":"a"},{"index":1,"text_fr":""},{"index":2,"text_fr":"c"}]})"}},
       "empty text at index 1"},
      {"not JSON", {{"content", "Voici les traductions : a, b, c."}}, "no JSON object in the answer"},
      {"not a chat answer", {{"body", "<html>proxy error</html>"}}, "not a chat answer: "},
      {"refused",
       {{"status", 400}, {"body", R"({"error":"response_format"})"}},
       R"(status 400 Bad Request - Body: {"error":"response_format"})"},
  };
  for (const auto& c : cases) {
    // Clears the log and script of the case before, as the counts below are for one case.
    ASSERT_TRUE(standin().reset());
    Json entry = c.entry;
    // Within its group chunk 3 has index 0, so only the second group's request holds this text;
    // the other two get the default answer.
    entry["match"] = "[0] Sentence number 3.";
    script({{"responses", {{"grouped", Json::array({entry})}}}});
    LogCapture logs;
    auto result = grouped_client(3).translate_segments(numbered_segments(9));
    ASSERT_TRUE(result) << c.name << ": " << result.error().text();
    for (int i = 0; i < 9; ++i) {
      // The usable entries "a", "b" and "c" must not appear: one bad entry discards the group's
      // whole answer.
      EXPECT_EQ((*result)[i].text_fr, "FR: Sentence number " + std::to_string(i) + ".") << c.name;
    }
    const Json log = requests();
    // One request for each group, so an unusable answer is not asked for again as a group, not
    // even after a 400.
    EXPECT_EQ(of_kind(log, "grouped").size(), 3u) << c.name;
    // These chunk numbers count from 0, while the warning below counts from 1 and calls the same
    // three 4-6.
    EXPECT_EQ(single_chunks(log), (std::set<int>{3, 4, 5})) << c.name;
    // Together with the set above, this shows that no chunk was sent twice.
    EXPECT_EQ(of_kind(log, "translation").size(), 3u) << c.name;
    EXPECT_EQ(logs.count("warning Translation group 4-6 unusable, translating its segments one by one: " +
                         std::string(c.warning)),
              1u)
        << c.name << "\n"
        << logs.text();
    // The chunks sent again keep their single progress line.
    EXPECT_EQ(logs.count("info   Segment 5/9: "), 1u) << c.name;
  }
}

TEST_F(Grouped, a_chunk_of_a_failed_group_that_fails_ends_the_translation_as_before) {
  const std::string body = R"({"error":{"message":"Invalid API Key"}})";
  // With times at 0 an entry keeps answering, so the groups fail first and then the single chunks
  // they fall back to.
  script({{"responses",
           {{"grouped", Json::array({{{"status", 401}, {"body", body}, {"times", 0}}})},
            {"translation", Json::array({{{"status", 401}, {"body", body}, {"times", 0}}})}}}});
  auto result = grouped_client(3).translate_segments(numbered_segments(6));
  ASSERT_FALSE(result);
  // The error is that of a single chunk, with status and body: a failed group only falls back, and
  // a failed chunk ends the run.
  EXPECT_EQ(result.error().text(), "Translation failed with status: 401 Unauthorized - Body: " + body);
}

TEST_F(Grouped, three_groups_at_most_are_in_flight_and_rate_limits_are_waited_as_for_a_chunk) {
  LogCapture logs;
  // The first group is refused twice and served on its third try. The 150 ms delay keeps the other
  // groups open long enough to overlap; without it the peak measured below could stay under three.
  script({{"responses",
           {{"grouped",
             Json::array({{{"status", 429}, {"body", "slow"}, {"times", 2}, {"match", "[0] Sentence number 0."}},
                          {{"action", "default"}, {"delay_ms", 150}, {"times", 0}}})}}}});
  auto result = grouped_client(2).translate_segments(numbered_segments(12));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ((*result)[11].text_fr, "FR: Sentence number 11.");
  auto log = standin().log();
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)["peak_concurrency"], 3);
  EXPECT_EQ(of_kind((*log)["requests"], "grouped").size(), 8u);  // six groups, two of their tries refused
  // In milliseconds: the wait doubles from 2 s to 4 s between the tries.
  EXPECT_EQ(waits.waits(), (std::vector<long long>{2000, 4000}));
  EXPECT_EQ(logs.count("warning API rate limit hit, retrying (attempt 1/3)"), 1u);
  EXPECT_EQ(logs.count("warning API rate limit hit, retrying (attempt 2/3)"), 1u);
}

TEST_F(Grouped, a_stop_during_a_group_ends_the_translation_at_once) {
  script({{"responses", {{"grouped", Json::array({{{"action", "hang"}, {"times", 0}}})}}}});
  std::stop_source stop;
  // Joined before the stop source is destroyed, as it is declared after it.
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  // The hang and the 300 s timeout both outlast the 5 s bound below, so only the stop can end the
  // call in time.
  auto result =
      grouped_client(4, false, std::chrono::seconds(300)).translate_segments(numbered_segments(20), stop.get_token());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Translation was cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // No group fell back to single chunks on the way out.
  EXPECT_TRUE(of_kind(requests(), "translation").empty());
  for (int tries = 0; tries < 500; ++tries) {
    int gone = 0;
    for (const auto& r : requests()) gone += r.value("outcome", "") == "client_gone" ? 1 : 0;
    // Twenty chunks by four make five groups, but only three are in flight when the stop comes, so
    // three aborted requests are expected.
    if (gone == 3) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the groups in flight were not aborted: " << requests().dump();
}

TEST_F(Grouped, a_server_that_holds_a_schema_gets_one_for_each_group_and_each_review_batch) {
  // Five chunks by three at most make two groups, one of three and one of two.
  auto result = grouped_client(3, true).translate_segments(numbered_segments(5));
  ASSERT_TRUE(result) << result.error().text();
  const Json log = requests();
  const Json groups = of_kind(log, "grouped");
  ASSERT_EQ(groups.size(), 2u);
  for (const auto& g : groups) {
    const Json& format = g["json"]["response_format"];
    EXPECT_EQ(format["type"], "json_schema");
    // prefixItems describes an array position by position, so its length equals the number of
    // chunks in that group.
    const std::size_t entries = format["json_schema"]["schema"]["properties"]["segments"]["prefixItems"].size();
    // Either size may come first, as the groups run side by side.
    EXPECT_TRUE(entries == 3 || entries == 2) << entries;
    // The raw body is searched because the order of the keys and their exact spelling are lost
    // once it is parsed.
    EXPECT_TRUE(g["body"].get<std::string>().find(R"("max_tokens":6000,"response_format":{)") != std::string::npos);
  }
  const Json reviews = of_kind(log, "review");
  // The review is batched apart from the groups: all five chunks fit in one batch, so its schema
  // has five entries.
  ASSERT_EQ(reviews.size(), 1u);
  EXPECT_EQ(
      reviews[0]["json"]["response_format"]["json_schema"]["schema"]["properties"]["segments"]["prefixItems"].size(),
      5u);

  // The chunks' own requests never carry one: their answer is plain text.
  ASSERT_TRUE(standin().reset());
  // Grouping is not asked for here, so each of the two chunks gets its own request.
  auto created = KairoClient::create(
      "sk-test",
      KairoOptions{.base_url = standin().base_url(), .retry_wait = waits.seam(), .json_schema_answers = true});
  ASSERT_TRUE(created);
  ASSERT_TRUE(created->translate_segments(numbered_segments(2)));
  const Json single = requests();
  ASSERT_EQ(of_kind(single, "translation").size(), 2u);
  EXPECT_FALSE(of_kind(single, "translation")[0]["json"].contains("response_format"));
  // The review still carries a schema without grouping, since its answer is JSON in both modes.
  EXPECT_TRUE(of_kind(single, "review")[0]["json"].contains("response_format"));
}

}  // namespace
}  // namespace voxadeo::testing
