// What real OpenAI-compatible servers send beside the usual answers:
// whisper.cpp's and llama.cpp's servers, as measured against them.

#include "kairo_fixture.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo::testing {
namespace {

using ServerAnswers = KairoTest;

// whisper-server's verbose JSON: a full language name, words, tokens and
// fields no other service sends.
constexpr std::string_view kWhisperServerAnswer = R"({
  "task": "transcribe", "language": "english", "duration": 3.0, "text": " Hello world. This is a test.",
  "segments": [
    {"id": 0, "text": " Hello world.", "start": 0.0, "end": 1.5, "tokens": [50364, 2425], "words": [
      {"word": " Hello", "start": 0.0, "end": 0.7, "probability": 0.9}], "temperature": 0.0,
     "avg_logprob": -0.2, "no_speech_prob": 0.01},
    {"id": 1, "text": " This is a test.", "start": 1.5, "end": 3.0, "tokens": [], "words": [], "temperature": 0.0,
     "avg_logprob": -0.3, "no_speech_prob": 0.02}],
  "detected_language": "english", "detected_language_probability": 0.98})";

// llama-server's chat answer, with its timings and usage.
constexpr std::string_view kLlamaServerAnswer = R"({"choices":[{"finish_reason":"stop","index":0,
  "message":{"role":"assistant","content":" Bonjour le monde. "}}],"created":1765000000,"model":"tiny",
  "system_fingerprint":"b1-eaced9a","object":"chat.completion","usage":{"completion_tokens":5,"prompt_tokens":2600,
  "total_tokens":2605},"id":"chatcmpl-abc","timings":{"prompt_n":2600,"predicted_ms":12.5}})";

// The client tells this body apart from other 503 answers: it makes the client wait and ask again,
// while the plain-text 503 at the end of the last test fails on the first try.
constexpr std::string_view kLoadingModel =
    R"({"error":{"message":"Loading model","type":"unavailable_error","code":503}})";

// The thousand bytes of 'a' are no real FLAC audio. The file only has to exist and be readable,
// because the answer comes from the script and not from the upload.
TEST_F(ServerAnswers, whisper_servers_extra_fields_and_full_language_name_are_read) {
  TempDir dir;
  write_file(dir / "audio.flac", std::string(1000, 'a'));
  script({{"responses", {{"transcriptions", Json::array({{{"body", kWhisperServerAnswer}}})}}}});
  auto segments = client().transcribe_audio(dir / "audio.flac");
  ASSERT_TRUE(segments) << segments.error().text();
  // An ASSERT stops the test here on a wrong count, so the index [1] below cannot run past the
  // end.
  ASSERT_EQ(segments->size(), 2u);
  // The leading space of the text survives: transcription hands segment texts on untrimmed, unlike
  // the translation answer in the next test.
  EXPECT_EQ((*segments)[1], (TranscriptionSegment{1.5, 3.0, " This is a test."}));
}

TEST_F(ServerAnswers, llama_servers_chat_answer_with_usage_and_timings_is_read) {
  script({{"responses", {{"translation", Json::array({{{"body", kLlamaServerAnswer}}})}}}});
  auto french = client().translate_text_with_context("Hello world.", {}, {});
  ASSERT_TRUE(french) << french.error().text();
  // The scripted content is " Bonjour le monde. ", so this also checks that the spaces at both
  // ends are trimmed.
  EXPECT_EQ(*french, "Bonjour le monde.");
}

TEST_F(ServerAnswers, a_plain_text_error_body_is_shown_as_it_reads) {
  TempDir dir;
  write_file(dir / "audio.flac", std::string(1000, 'a'));
  // Answers are scripted separately for the two kinds of request, so one script serves both calls
  // below.
  script({{"responses",
           {{"transcriptions",
             Json::array({{{"status", 400}, {"body", "Invalid request"}, {"content_type", "text/plain"}}})},
            {"translation",
             Json::array({{{"status", 500}, {"body", "model crashed\n"}, {"content_type", "text/plain"}}})}}}});
  auto transcription = client().transcribe_audio(dir / "audio.flac");
  ASSERT_FALSE(transcription);
  EXPECT_EQ(transcription.error().text(), "Transcription failed: 400 Bad Request - Invalid request");
  auto translation = client().translate_text_with_context("Hello.", {}, {});
  ASSERT_FALSE(translation);
  // The wording differs from the transcription error above, and the body's closing line feed stays
  // in the text: error bodies are not trimmed the way translations are.
  EXPECT_EQ(translation.error().text(),
            "Translation failed with status: 500 Internal Server Error - Body: model crashed\n");
}

TEST_F(ServerAnswers, a_server_still_loading_its_model_is_asked_again_every_second_until_it_answers) {
  TempDir dir;
  write_file(dir / "audio.flac", std::string(1000, 'a'));
  // With "times" at 2 the entry answers two requests of its kind. The third request gets the test
  // server's ordinary answer, which is how both calls finally succeed.
  const Json loading = {{"status", 503}, {"body", kLoadingModel}, {"times", 2}};
  // These segments are what the ordinary transcription answer carries once the two loading answers
  // are used up.
  script({{"transcription_segments", Json::array({{{"start", 0}, {"end", 1}, {"text", " Hi."}}})},
          {"responses", {{"transcriptions", Json::array({loading})}, {"translation", Json::array({loading})}}}});
  LogCapture logs;
  auto segments = client().transcribe_audio(dir / "audio.flac");
  ASSERT_TRUE(segments) << segments.error().text();
  EXPECT_EQ(segments->size(), 1u);
  auto french = client().translate_text_with_context("Hi.", {}, {});
  ASSERT_TRUE(french) << french.error().text();
  EXPECT_EQ(*french, "FR: Hi.");
  // The recorder covers both calls: two waits of 1000 ms for the transcription, then two for the
  // translation. The wait stays at one second and does not grow, unlike the rate-limit wait.
  EXPECT_EQ(waits.waits(), (std::vector<long long>{1000, 1000, 1000, 1000}));
  EXPECT_EQ(logs.count("Transcription server still loading its model, retrying in 1.0 s as the service asks"), 2u);
  EXPECT_EQ(logs.count("API server still loading its model, retrying in 1.0 s as the service asks"), 2u);
  // Two calls with two loading answers and one real answer each make 2 * 3 = 6 requests.
  EXPECT_EQ(requests().size(), 6u);

  // Any other 503 naming no wait still fails at once.
  script({{"responses", {{"transcriptions", Json::array({{{"status", 503}, {"body", "down for maintenance"}}})}}}});
  auto down = client().transcribe_audio(dir / "audio.flac");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(), "Transcription failed: 503 Service Unavailable - down for maintenance");
}

}  // namespace
}  // namespace voxadeo::testing
