#include <gtest/gtest.h>

#include <limits>

#include "kairo/client.hpp"
#include "kairo/http_client.hpp"
#include "kairo/wire.hpp"

namespace voxadeo {
namespace {

using kairo::ChatRequest;

TEST(Wire, chat_request_is_written_in_field_order_with_shortest_temperatures) {
  ChatRequest request{.model = "voxa-text",
                      .messages = {{"system", "S é"}, {"user", "U \"q\"\n"}},
                      .temperature = 0.1F,
                      .max_tokens = 2000};
  EXPECT_EQ(
      kairo::to_json_text(request),
      R"({"model":"voxa-text","messages":[{"role":"system","content":"S é"},{"role":"user","content":"U \"q\"\n"}],"temperature":0.1,"max_tokens":2000})");
  request.temperature = 0.0F;
  request.max_tokens = 6000;
  EXPECT_NE(kairo::to_json_text(request).find(R"("temperature":0.0,"max_tokens":6000})"), std::string::npos);
  request.temperature = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(kairo::to_json_text(request).find(R"("temperature":null,)"), std::string::npos);
}

TEST(Wire, whisper_answers_need_every_listed_field_and_ignore_the_rest) {
  struct Case {
    std::string_view body;
    bool ok;
  };
  const Case cases[] = {
      {R"({"text":"x","segments":[]})", true},
      {R"({"task":"transcribe","language":"en","duration":2,"text":"x","segments":[{"id":0,"seek":0,"start":0,"end":1.5,"text":" a","tokens":[1,2]}]})",
       true},
      {R"({"text":"x","segments":[{"id":4294967295,"start":0,"end":1,"text":"a"}]})", true},
      {R"({"segments":[]})", false},
      {R"({"text":"x"})", false},
      {R"({"text":"x","segments":[{"id":1.5,"start":0,"end":1,"text":"a"}]})", false},
      {R"({"text":"x","segments":[{"id":1.0,"start":0,"end":1,"text":"a"}]})", false},
      {R"({"text":"x","segments":[{"id":-1,"start":0,"end":1,"text":"a"}]})", false},
      {R"({"text":"x","segments":[{"id":4294967296,"start":0,"end":1,"text":"a"}]})", false},
      {R"({"text":"x","segments":[{"id":0,"start":"0","end":1,"text":"a"}]})", false},
      {R"({"text":"x","segments":[{"id":0,"start":0,"end":1,"text":5}]})", false},
      {R"({"text":"x","segments":[{"id":0,"start":0,"end":1}]})", false},
      {R"({"text":null,"segments":[]})", false},
      {R"([])", false},
      {R"({"text":"x","segments":[]} trailing)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kairo::read_whisper_response(c.body).has_value(), c.ok) << c.body;
  auto read = kairo::read_whisper_response(R"({"text":"x","segments":[{"id":7,"start":1,"end":0.5,"text":" a\nb"}]})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->segments[0].start, 1.0);
  EXPECT_EQ(read->segments[0].end, 0.5);
  EXPECT_EQ(read->segments[0].text, " a\nb");
}

TEST(Wire, chat_answers_reject_a_null_content) {
  struct Case {
    std::string_view body;
    bool ok;
  };
  const Case cases[] = {
      {R"({"choices":[]})", true},
      {R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"Salut"},"finish_reason":"stop"}]})",
       true},
      {R"({"choices":[{"message":{"role":"assistant","content":null}}]})", false},
      {R"({"choices":[{"message":{"role":"assistant"}}]})", false},
      {R"({"choices":[{"message":{"content":"x"}}]})", false},
      {R"({"choices":[{"message":{"role":"assistant","content":5}}]})", false},
      {R"({"choices":{}})", false},
      {R"({})", false},
      {R"(not json)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kairo::read_chat_response(c.body).has_value(), c.ok) << c.body;
  EXPECT_EQ(kairo::read_chat_response(R"({"choices":[{"message":{"role":"a","content":null}}]})").error(),
            "invalid type for `content`: null, expected a string");
}

TEST(Wire, reader_messages_stay_short_for_huge_unterminated_strings) {
  const std::string body = "{\"choices\":\"" + std::string(1 << 20, 'a');
  auto read = kairo::read_chat_response(body);
  ASSERT_FALSE(read);
  EXPECT_LT(read.error().size(), 300u) << read.error().substr(0, 400);
  EXPECT_TRUE(read.error().ends_with("...'")) << read.error();
  EXPECT_NE(kairo::read_chat_response("nope").error().find("; last read: 'no"), std::string::npos);
}

TEST(Wire, statuses_read_as_code_and_reason_phrase) {
  EXPECT_EQ(kairo::status_text(401), "401 Unauthorized");
  EXPECT_EQ(kairo::status_text(429), "429 Too Many Requests");
  EXPECT_EQ(kairo::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(kairo::status_text(404), "404 Not Found");
}

TEST(Wire, body_preview_cuts_before_a_letter_split_at_the_200th_byte) {
  // 199 ASCII bytes, then "é" on bytes 200 and 201, then padding to 300 bytes.
  const std::string body = std::string(199, 'a') + "é" + std::string(99, 'b');
  ASSERT_EQ(body.size(), 300u);
  EXPECT_EQ(body_preview(body), std::string(199, 'a') + "...");
  EXPECT_EQ(body_preview(std::string(200, 'c')), std::string(200, 'c'));
  EXPECT_EQ(body_preview(std::string(201, 'c')), std::string(200, 'c') + "...");
}

}  // namespace
}  // namespace voxadeo
