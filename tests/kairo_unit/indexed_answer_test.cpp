/*
 * Checks, without any server, the pieces used to translate several chunks in one request. The
 * prompt numbers the chunks of a group from 0, the answer format ties those numbers to places in a
 * JSON schema, and read_group_answer turns the reply back into texts in index order or gives a
 * reason for refusing it. The numbering has to agree across all three, since the index is what
 * links an answer to its chunk.
 */
#include <gtest/gtest.h>

#include "kairo/indexed_answer.hpp"
#include "kairo/prompts.hpp"
#include "kairo/wire.hpp"

namespace voxadeo {
namespace {

using Json = nlohmann::ordered_json;

// An empty reason marks a row that must succeed; otherwise the texts stay unused.
TEST(GroupAnswer, every_index_once_with_a_text_or_the_reason_it_cannot_be_used) {
  struct Case {
    std::string_view name;
    std::string_view content;
    std::vector<std::string> texts;  // when usable
    std::string_view reason;         // when not
  };
  // All rows are read as answers for three chunks, so the valid indexes are 0 to 2 and index 3 is
  // already out of range. A repeated index is refused even when its text is the same and no other
  // is missing. Merged lines show up as a missing index. A negative index counts as broken JSON
  // and not as out of range, while an unknown field such as "note" is ignored.
  const Case cases[] = {
      {"in order",
       R"({"segments":[{"index":0,"text_fr":"un"},{"index":1,"text_fr":"deux"},{"index":2,"text_fr":"trois"}]})",
       {"un", "deux", "trois"},
       ""},
      {"out of order, trimmed, in a fence",
       "```json\n{\"segments\":[{\"index\":2,\"text_fr\":\" trois \"},{\"index\":0,\"text_fr\":\"un\"},"
       "{\"index\":1,\"text_fr\":\"deux\\nlignes\",\"note\":1}]}\n```",
       {"un", "deux\nlignes", "trois"},
       ""},
      {"missing", R"({"segments":[{"index":0,"text_fr":"un"},{"index":2,"text_fr":"trois"}]})", {}, "index 1 missing"},
      {"repeated",
       R"({"segments":[{"index":0,"text_fr":"un"},{"index":0,"text_fr":"un"},{"index":1,"text_fr":"deux"},{"index":2,"text_fr":"trois"}]})",
       {},
       "index 0 answered twice"},
      {"extra",
       R"({"segments":[{"index":0,"text_fr":"un"},{"index":1,"text_fr":"deux"},{"index":2,"text_fr":"trois"},{"index":3,"text_fr":"quatre"}]})",
       {},
       "index 3 out of range for 3 segments"},
      {"out of range",
       R"({"segments":[{"index":0,"text_fr":"un"},{"index":1,"text_fr":"deux"},{"index":30,"text_fr":"trois"}]})",
       {},
       "index 30 out of range for 3 segments"},
      {"empty",
       R"({"segments":[{"index":0,"text_fr":"un"},{"index":1,"text_fr":"  "},{"index":2,"text_fr":"trois"}]})",
       {},
       "empty text at index 1"},
      {"merged lines",
       R"({"segments":[{"index":0,"text_fr":"un deux"},{"index":2,"text_fr":"trois"}]})",
       {},
       "index 1 missing"},
      {"negative", R"({"segments":[{"index":-1,"text_fr":"un"}]})", {}, "broken JSON: "},
      {"not JSON", "Voici la traduction : un, deux, trois.", {}, "no JSON object in the answer"},
      {"broken JSON", R"({"segments":[{"index":0,"text_fr":"un"},]})", {}, "broken JSON: "},
      {"no segments", R"({"translations":["un","deux","trois"]})", {}, "broken JSON: missing field `segments`"},
  };
  for (const auto& c : cases) {
    const auto answer = kairo::read_group_answer(c.content, 3);
    if (c.reason.empty()) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error();
      EXPECT_EQ(*answer, c.texts) << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name;
      // Rows with "broken JSON: " give only the start of the reason, because the parser's own
      // message follows it.
      EXPECT_TRUE(answer.error().starts_with(c.reason)) << c.name << ": " << answer.error();
    }
  }
}

TEST(GroupAnswer, the_schema_holds_each_index_at_its_place_with_a_bounded_text) {
  // The first limit comes from the source text: "Hello." has 6 characters, giving 3 * 6 + 40 = 58.
  // The second is a plain number, which shows that limits are applied by position.
  const std::vector<std::size_t> limits = {kairo::answer_length_limit("Hello."), 50};
  const Json format = kairo::indexed_answer_format(limits);
  EXPECT_EQ(format["type"], "json_schema");
  const Json& schema = format["json_schema"]["schema"];
  EXPECT_EQ(schema["required"], Json::array({"segments"}));
  const Json& items = schema["properties"]["segments"]["prefixItems"];
  ASSERT_EQ(items.size(), 2u);
  // The schema pins the index to its place: the entry at position 1 may hold no index but 1, so
  // the order is fixed as well as the count.
  EXPECT_EQ(items[1]["properties"]["index"], (Json{{"const", 1}}));
  EXPECT_EQ(items[0]["properties"]["text_fr"], (Json{{"type", "string"}, {"minLength", 1}, {"maxLength", 3 * 6 + 40}}));
  EXPECT_EQ(items[0]["additionalProperties"], false);
  // Never more entries than the tuple: no "items" schema for the rest.
  EXPECT_FALSE(schema["properties"]["segments"].contains("items"));
}

TEST(GroupAnswer, the_format_is_sent_after_max_tokens_only_when_set) {
  // The temperature is a float. Widened to double it would print as 0.10000000149..., so the
  // expected 0.1 also checks how the number is written.
  kairo::ChatRequest request{.model = "m", .messages = {{"user", "u"}}, .temperature = 0.1F, .max_tokens = 10};
  EXPECT_EQ(kairo::to_json_text(request),
            R"({"model":"m","messages":[{"role":"user","content":"u"}],"temperature":0.1,"max_tokens":10})");
  // Set on the same request, so the two expected texts differ only by the field added at the end.
  request.response_format = Json{{"type", "json_schema"}};
  EXPECT_EQ(
      kairo::to_json_text(request),
      R"({"model":"m","messages":[{"role":"user","content":"u"}],"temperature":0.1,"max_tokens":10,"response_format":{"type":"json_schema"}})");
}

TEST(GroupPrompt, keeps_the_translation_rules_and_numbers_the_group_between_its_context) {
  const std::string_view single = translation_system_prompt();
  const std::string_view grouped = grouped_translation_system_prompt();
  // Rules 2 to 10 and the list of mistranslations are the same bytes.
  const auto rules = single.substr(single.find("2. Traduis"), single.find("11. ") - single.find("2. Traduis"));
  EXPECT_NE(grouped.find(rules), std::string_view::npos);
  const auto list = single.substr(single.find("\nANTI-CONTRESENS"));
  EXPECT_NE(grouped.find(list), std::string_view::npos);
  // The heading for a single segment must not remain, as the grouped request uses the plural one.
  EXPECT_EQ(grouped.find("SEGMENT À TRADUIRE"), std::string_view::npos);
  EXPECT_TRUE(
      grouped.ends_with("FORMAT JSON OBLIGATOIRE :\n{\"segments\":[{\"index\":0,\"text_fr\":\"Texte traduit\"}]}\n"));

  std::vector<TranscriptionSegment> chunks;
  // Chunk 0 is " c0\n x ", which has to appear in the request as "c0 x": trimmed, and with the
  // line feed and spaces folded into one space.
  for (int i = 0; i < 8; ++i) chunks.push_back({0, 1, " c" + std::to_string(i) + "\n x "});
  // The range is half open: 3 to 6 means chunks 3, 4 and 5, numbered again from 0 inside the
  // group. Two chunks on either side serve as context, so c0 is left out.
  EXPECT_EQ(build_grouped_translation_request_text(chunks, 3, 6),
            "CONTEXTE AVANT :\nc1 x\nc2 x\n\nSEGMENTS À TRADUIRE :\n[0] c3 x\n[1] c4 x\n[2] c5 x\n\n"
            "CONTEXTE APRÈS :\nc6 x\nc7 x\n\n"
            "Traduis uniquement les SEGMENTS À TRADUIRE en français naturel, un texte par index, au format JSON "
            "demandé.");
  // A group that covers all eight chunks has no neighbours, so both contexts read "(aucun)" and
  // the numbers run up to 7.
  const auto whole = build_grouped_translation_request_text(chunks, 0, 8);
  EXPECT_TRUE(whole.starts_with("CONTEXTE AVANT :\n(aucun)\n\nSEGMENTS À TRADUIRE :\n[0] c0 x\n")) << whole;
  EXPECT_NE(whole.find("[7] c7 x\n\nCONTEXTE APRÈS :\n(aucun)\n\n"), std::string::npos) << whole;
}

}  // namespace
}  // namespace voxadeo
