// Our WebVTT read back by an independent parser, the W3C validator's (npm's
// webvtt-parser, installed into tests/subtitles/webvtt by scripts/test.sh).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "subtitles/writers.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

namespace fs = std::filesystem;

const fs::path kReader = fs::path(VOXADEO_SOURCE_DIR) / "tests" / "subtitles" / "webvtt";

// Runs read_vtt.mjs under node and returns the JSON it prints. The test relies on the members
// errors, tags and cues; output that isn't JSON makes parse throw, which fails the test.
nlohmann::json read_back(const fs::path& vtt) {
  const auto run = testing::run_ok("node", {(kReader / "read_vtt.mjs").string(), vtt.string()});
  return nlohmann::json::parse(run.out);
}

TEST(WebVttReadBack, markup_characters_arrows_and_entity_lookalikes_reach_the_viewer_as_written) {
  // Checked before node is started, so a parser that isn't installed gives this hint and not a
  // script failure.
  ASSERT_TRUE(fs::exists(kReader / "node_modules" / "webvtt-parser"))
      << "run `npm ci` in " << kReader << " (scripts/test.sh does)";
  testing::TempDir dir;
  const std::vector<std::string> texts = {
      "x < 5 et y > 3",
      "R&D",
      "A --> B",
      "&amp; n'est pas une esquive",
      "<i>pas d'italique</i> &lt;",
      "-->",
      "Les chiffres de R&D montrent que x < 5 et que y > 3 --> fin",  // one cue of two lines
  };
  std::vector<TranslatedSegment> segments;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Segments of 3 s laid end to end: the third, i = 2, runs from 6 to 9, the times checked at
    // the end.
    const auto start = static_cast<double>(3 * i);
    segments.push_back({start, start + 3.0, "English", texts[i]});
  }
  ASSERT_TRUE(generate_vtt(segments, dir / "out.vtt"));

  const auto parsed = read_back(dir / "out.vtt");
  EXPECT_EQ(parsed["errors"], nlohmann::json::array()) << parsed.dump();
  EXPECT_EQ(parsed["tags"], nlohmann::json::array()) << parsed.dump();
  std::vector<std::string> shown;
  for (const auto& cue : parsed["cues"]) shown.push_back(cue["text"].get<std::string>());
  // The last text comes back as two lines. The first has 38 characters as shown, though 45 in the
  // file, where & and < are written as entities.
  std::vector<std::string> want(texts.begin(), texts.end() - 1);
  want.push_back("Les chiffres de R&D montrent que x < 5\net que y > 3 --> fin");
  EXPECT_EQ(shown, want);
  // Fatal, unlike the comparison above, because cue 2 is indexed next.
  ASSERT_EQ(parsed["cues"].size(), want.size());
  EXPECT_EQ(parsed["cues"][2]["start"], 6.0);
  EXPECT_EQ(parsed["cues"][2]["end"], 9.0);
}

}  // namespace
}  // namespace voxadeo
