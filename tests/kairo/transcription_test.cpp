/*
 * Runs transcribe_audio against a scripted test server and checks both sides of the exchange: the
 * upload form that goes out, and the segments or error text that come back. A test writes its
 * audio file into a temporary directory, scripts the answer if the ordinary one will not do, makes
 * the call, and then reads the result or the recorded requests. The script has to be set before
 * the call, since it decides what the call meets. Large uploads are compared by size and hash,
 * which the two helpers at the top compute on the test's side.
 */
#include <fstream>

#include "kairo_fixture.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo::testing {
namespace {

using TranscriptionTest = KairoTest;

// 64-bit FNV-1a: each byte is XORed in before the multiplication, and the product wraps modulo
// 2^64, which is well defined for unsigned integers. The order of the two steps matters, since
// swapping them gives a different hash. Empty input returns the starting value.
std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // Reading the bytes as unsigned char keeps values of 0x80 and above from being sign-extended,
  // which would flip the upper bits of the hash.
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Pads to 16 digits so that small values compare equal as text: 1 becomes "0000000000000001". The
// buffer holds those 16 digits and the closing NUL, and the cast matches the type that %llx
// demands.
std::string hex64(std::uint64_t v) {
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(v));
  return out;
}

TEST_F(TranscriptionTest, streams_the_file_as_a_chunked_form_and_returns_the_segments_as_given) {
  TempDir dir;
  std::string audio;
  // Gives the bytes 0, 7, 14 and so on, repeating after 251 positions. As 251 is odd, the pattern
  // never lines up with power-of-two buffer sizes, so a dropped or swapped buffer changes the
  // content that is hashed.
  for (int i = 0; i < 300000; ++i) audio += static_cast<char>((i * 7) % 251);
  write_file(dir / "audio.flac", audio);
  // The second segment ends before it starts, 3.25 to 3.0, and both texts hold odd white space.
  // The checks below want all of it back unchanged: no sorting, clamping or trimming happens in
  // this call.
  script({{"transcription_segments", Json::array({
                                         {{"start", 0}, {"end", 2.5}, {"text", " Hello\nthere."}},
                                         {{"start", 3.25}, {"end", 3.0}, {"text", "  Backwards."}},
                                     })}});
  LogCapture logs;
  auto segments = client().transcribe_audio(dir / "audio.flac");
  ASSERT_TRUE(segments) << segments.error().text();
  ASSERT_EQ(segments->size(), 2u);
  EXPECT_EQ((*segments)[0], (TranscriptionSegment{0.0, 2.5, " Hello\nthere."}));
  EXPECT_EQ((*segments)[1], (TranscriptionSegment{3.25, 3.0, "  Backwards."}));
  EXPECT_EQ(logs.count("info 🎤 Transcribing with kairo Whisper..."), 1u);
  EXPECT_EQ(logs.count("info ✅ Transcription completed: 2 segments"), 1u);

  const auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  const auto& request = log[0];
  EXPECT_EQ(request["path"], "/v1/audio/transcriptions");
  EXPECT_EQ(request["headers"]["Authorization"], "Bearer sk-test");
  // A chunked body carries its length piece by piece, so Content-Length must be absent. An Expect
  // header would have the client pause for the server's go-ahead before it sends the body.
  EXPECT_TRUE(request["chunked"].get<bool>());
  EXPECT_FALSE(request["headers"].contains("Expect"));
  EXPECT_FALSE(request["headers"].contains("Content-Length"));
  // Only the start is compared, because the boundary that follows is not a fixed text.
  EXPECT_TRUE(request["headers"]["Content-Type"].get<std::string>().starts_with("multipart/form-data; boundary="));
  // Arrays compare by order and length, so a moved, missing or additional form field fails the
  // test, as does any change to the file's bytes.
  const Json want_form = Json::array({
      {{"name", "file"},
       {"filename", "audio.flac"},
       {"content_type", "audio/flac"},
       {"size", audio.size()},
       {"fnv1a64", hex64(fnv1a(audio))}},
      {{"name", "model"}, {"value", "voxa-audio"}},
      {{"name", "language"}, {"value", "en"}},
      {{"name", "response_format"}, {"value", "verbose_json"}},
      {{"name", "temperature"}, {"value", "0.0"}},
  });
  EXPECT_EQ(request["form"], want_form);
}

// The byte 0xFF never occurs in valid UTF-8, so the second file must still be read under its real
// name while the form carries the fallback name.
TEST_F(TranscriptionTest, upload_name_is_the_file_name_or_audio_flac_when_not_utf8) {
  TempDir dir;
  write_file(dir / "clip é.flac", "x");
  write_file(dir / "bad\xff.flac", "y");
  ASSERT_TRUE(client().transcribe_audio(dir / "clip é.flac"));
  ASSERT_TRUE(client().transcribe_audio(dir / "bad\xff.flac"));
  const auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["form"][0]["filename"], "clip é.flac");
  EXPECT_EQ(log[1]["form"][0]["filename"], "audio.flac");
}

// The file is opened before any connection is made, so the failure leaves the request log empty.
TEST_F(TranscriptionTest, a_missing_file_fails_without_a_request) {
  TempDir dir;
  auto result = client().transcribe_audio(dir / "none.flac");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Failed to open audio file");
  EXPECT_TRUE(requests().empty());
}

TEST_F(TranscriptionTest, answers_give_segments_or_the_named_error_texts) {
  TempDir dir;
  write_file(dir / "audio.flac", std::string(1000, 'a'));
  struct Case {
    const char* name;
    Json entry;
    std::string want_error;  // empty: success
    std::size_t want_segments = 0;
  };
  // Everything but the id of 1.5 is well formed, so the id alone must cause the refusal.
  const std::string garbage_json = R"({"text":"x","segments":[{"id":1.5,"start":0,"end":1,"text":"a"}]})";
  // Invalid UTF-8 is treated in two ways: in a success body it is a decoding error, in an error
  // body it becomes the replacement character EF BF BD. That expected text is split into two
  // literals because a "d" straight after \xBD would be read as part of the hex escape.
  const Case cases[] = {
      {"empty segments", {{"body", R"({"text":"","segments":[]})"}}, "", 0},
      {"extra fields",
       {{"body",
         R"({"text":"a","language":"en","duration":1,"segments":[{"id":0,"seek":0,"start":0,"end":1,"text":"a","tokens":[]}]})"}},
       "",
       1},
      {"no top-level text", {{"body", R"({"segments":[]})"}}, "error decoding response body"},
      {"fractional id", {{"body", garbage_json}}, "error decoding response body"},
      {"number where a string belongs",
       {{"body", R"({"text":"a","segments":[{"id":0,"start":0,"end":1,"text":42}]})"}},
       "error decoding response body"},
      {"invalid utf-8",
       {{"body_hex", "7b2274657874223a2261ff222c227365676d656e7473223a5b5d7d"}},
       "error decoding response body"},
      {"50 MB body", {{"action", "big"}, {"size", 50 * 1024 * 1024}}, "error decoding response body"},
      {"truncated success body",
       {{"action", "truncate"}, {"body", R"({"text":"a","segments":[]})"}, {"truncate_at", 10}},
       "Transferred a partial file"},
      {"reset connection", {{"action", "reset"}}, "Failure when receiving data from the peer"},
      {"401",
       {{"status", 401}, {"body", R"({"error":{"message":"Invalid API Key"}})"}},
       R"(Transcription failed: 401 Unauthorized - {"error":{"message":"Invalid API Key"}})"},
      {"500 with a body cut short",
       {{"status", 500}, {"action", "truncate"}, {"body", "internal trouble"}, {"truncate_at", 4}},
       "Transcription failed: 500 Internal Server Error - Unable to read error body"},
      {"429 is not retried",
       {{"status", 429}, {"body", "slow down"}},
       "Transcription failed: 429 Too Many Requests - slow down"},
      {"error body with invalid utf-8",
       {{"status", 502}, {"body_hex", "6261ff64"}},
       "Transcription failed: 502 Bad Gateway - ba\xEF\xBF\xBD"
       "d"},
  };
  for (const auto& c : cases) {
    // An entry without "times" answers one request. If the client retried the 429 or the reset, it
    // would then meet the ordinary success answer and the ASSERT_FALSE below would fail.
    script({{"responses", {{"transcriptions", Json::array({c.entry})}}}});
    auto result = client().transcribe_audio(dir / "audio.flac");
    if (c.want_error.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().text();
      EXPECT_EQ(result->size(), c.want_segments) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().text(), c.want_error) << c.name;
    }
  }
}

// The hang is scripted for one request only, so the timeout text also shows that transcription
// gives up after a single attempt, where translation would try again.
TEST_F(TranscriptionTest, a_server_that_never_answers_hits_the_time_limit) {
  TempDir dir;
  write_file(dir / "audio.flac", "abc");
  script({{"responses", {{"transcriptions", Json::array({{{"action", "hang"}}})}}}});
  auto result = client("sk-test", std::chrono::seconds(1)).transcribe_audio(dir / "audio.flac");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Timeout was reached");
}

}  // namespace
}  // namespace voxadeo::testing
