#include <gtest/gtest.h>

#include "kairo/client.hpp"

namespace voxadeo {
namespace {

TEST(QaParser, accepts_and_rejects_answers_by_their_braces_and_fields) {
  struct Case {
    std::string_view content;
    std::string_view error;  // empty: accepted
    std::size_t entries = 0;
  };
  const Case cases[] = {
      {R"({"segments":[{"index":0,"text_fr":"Bonjour"}]})", "", 1},
      {"```json\n{\"segments\":[{\"index\":1,\"text_fr\":\"A\"},{\"index\":0,\"text_fr\":\"B\"}]}\n```", "", 2},
      {R"(Voici les corrections : {"segments":[]} Merci.)", "", 0},
      {R"({"segments":[{"index":0,"text_fr":"A","note":"x"}],"extra":true})", "", 1},
      {R"({"segments":[{"index":99,"text_fr":"kept by the parser"}]})", "", 1},
      {"Aucune correction.", "No JSON object start found in QA response"},
      {"", "No JSON object start found in QA response"},
      {R"({"segments":[)", "No JSON object end found in QA response"},
      {"} puis {", "Invalid JSON object boundaries in QA response"},
      {R"({"segments":[]} {"segments":[]})", "Failed to parse translation QA JSON"},
      {R"({"segments":[]}})", "Failed to parse translation QA JSON"},
      {R"({"segments":[{"index":-1,"text_fr":"A"}]})", "Failed to parse translation QA JSON"},
      {R"({"segments":[{"index":0.5,"text_fr":"A"}]})", "Failed to parse translation QA JSON"},
      {R"({"segments":[{"index":"0","text_fr":"A"}]})", "Failed to parse translation QA JSON"},
      {R"({"segments":[{"index":0,"text_fr":7}]})", "Failed to parse translation QA JSON"},
      {R"({"segments":[{"index":0}]})", "Failed to parse translation QA JSON"},
      {R"({"corrections":[]})", "Failed to parse translation QA JSON"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_translation_qa_response(c.content);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << c.content << " -> " << parsed.error().chain();
      EXPECT_EQ(parsed->segments.size(), c.entries) << c.content;
    } else {
      ASSERT_FALSE(parsed) << c.content;
      EXPECT_EQ(parsed.error().text(), c.error) << c.content;
    }
  }
}

}  // namespace
}  // namespace voxadeo
