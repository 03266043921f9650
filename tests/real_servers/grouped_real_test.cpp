// The grouped translation against llama.cpp's own server, whose generated
// model answers one fixed text to every chat: asked for a JSON schema, the
// server shapes that model's answer into the index-keyed form, so a group
// takes one request; without one, the fixed text is no JSON and every group
// falls back to its chunks' own requests.

#include <gtest/gtest.h>

#include <optional>

#include "kairo/kairo_fixture.hpp"
#include "real_servers/real_servers.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

using testing::LogCapture;
using testing::RealServer;

constexpr std::string_view kChatKey = "sk-local-chat-key";

class GroupedOnRealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto files = testing::real_server_files();
    ASSERT_TRUE(files) << files.error().message;
    auto chat = testing::start_chat_server(*files, std::string(kChatKey), dir_.path() / "llama-server.log");
    ASSERT_TRUE(chat) << chat.error().message;
    chat_.emplace(std::move(*chat));
  }

  KairoClient client(bool schema) {
    auto created =
        KairoClient::create(std::string(kChatKey), KairoOptions{.base_url = chat_->base_url(),
                                                                .text_model = std::string(testing::kChatModelName),
                                                                .grouped_translation = true,
                                                                .json_schema_answers = schema});
    EXPECT_TRUE(created);
    return std::move(*created);
  }

  testing::TempDir dir_;
  std::optional<RealServer> chat_;
};

const std::vector<TranscriptionSegment> kTalk = {
    {0.0, 1.5, " Hello everyone."},
    {1.8, 4.0, " Today we talk about subtitles."},
    {4.2, 6.0, " Thank you for coming."},
};

TEST_F(GroupedOnRealServer, a_schema_held_answer_translates_the_group_in_one_request) {
  LogCapture logs;
  auto result = client(true).translate_segments(kTalk);
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_EQ(result->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*result)[i].start, kTalk[i].start);
    EXPECT_FALSE((*result)[i].text_fr.empty()) << i;
  }
  // A group whose answer failed its check says so before its chunks go alone.
  EXPECT_EQ(logs.count("unusable"), 0u) << logs.text();
  EXPECT_EQ(logs.count("QA batch"), 0u) << logs.text();  // the review's answer was held too
}

TEST_F(GroupedOnRealServer, without_a_schema_the_fixed_text_is_no_json_and_the_group_goes_chunk_by_chunk) {
  LogCapture logs;
  auto result = client(false).translate_segments(kTalk);
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_EQ(result->size(), 3u);
  for (const auto& segment : *result) EXPECT_EQ(segment.text_fr, testing::kChatAnswer);
  EXPECT_EQ(logs.count("warning Translation group 1-3 unusable, translating its segments one by one: no JSON object "
                       "in the answer"),
            1u)
      << logs.text();
}

}  // namespace
}  // namespace voxadeo
