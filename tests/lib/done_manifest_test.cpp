// The record of finished videos a destination folder keeps for --skip-done.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/done_manifest.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::TempDir;
using testing::write_file;

TEST(DoneManifest, a_video_counts_as_done_only_as_it_was_and_with_its_files_still_there) {
  TempDir dir;
  const fs::path video = dir / "talk.mp4";
  const fs::path srt = dir / "out/talk_fr.srt";
  write_file(video, "video bytes");
  write_file(srt, "1\n");
  const std::string srt_only = done_outputs_text(true, false, false, false);
  auto key = done_key(video.string(), srt_only);
  ASSERT_TRUE(key) << key.error().message;
  ASSERT_TRUE(record_done(dir / "out", {{.key = *key, .files = {{"srt_path", srt.string()}, {"vtt_path", nullptr}}}}));

  struct Case {
    std::string what;
    void (*change)(const fs::path& video, const fs::path& srt);
    std::string outputs;
    bool done;
  };
  const Case cases[] = {
      {"unchanged", [](const fs::path&, const fs::path&) {}, srt_only, true},
      {"other outputs asked for", [](const fs::path&, const fs::path&) {}, done_outputs_text(true, true, false, false),
       false},
      {"a later modification time",
       [](const fs::path& v, const fs::path&) {
         fs::last_write_time(v, fs::last_write_time(v) + std::chrono::seconds(1));
       },
       srt_only, false},
      {"another size", [](const fs::path& v, const fs::path&) { write_file(v, "other video bytes"); }, srt_only, false},
      {"its SubRip file deleted", [](const fs::path&, const fs::path& s) { fs::remove(s); }, srt_only, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(video, "video bytes");
    fs::last_write_time(video, fs::file_time_type::clock::now() - std::chrono::hours(1));
    write_file(srt, "1\n");
    auto before = done_key(video.string(), srt_only);
    ASSERT_TRUE(before);
    ASSERT_TRUE(record_done(dir / "out", {{.key = *before, .files = {{"srt_path", srt.string()}}}}));
    c.change(video, srt);
    auto now = done_key(video.string(), c.outputs);
    ASSERT_TRUE(now);
    const auto found = find_done(read_done_manifest(dir / "out"), *now);
    EXPECT_EQ(found.has_value(), c.done);
    if (found) {
      EXPECT_EQ((*found)["srt_path"], srt.string());
    }
  }
}

TEST(DoneManifest, records_merge_by_video_and_a_damaged_record_counts_as_empty) {
  TempDir dir;
  write_file(dir / "a.mp4", "a");
  write_file(dir / "b.mp4", "b");
  const auto a = done_key((dir / "a.mp4").string(), "srt");
  const auto b = done_key((dir / "b.mp4").string(), "srt");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(record_done(dir.path(), {{.key = *a, .files = Json::object()}}));
  // Another process finishes b: a stays recorded; a again replaces its entry.
  ASSERT_TRUE(record_done(dir.path(), {{.key = *b, .files = Json::object()}}));
  ASSERT_TRUE(record_done(dir.path(), {{.key = *a, .files = Json::object()}}));
  EXPECT_EQ(read_done_manifest(dir.path()).size(), 2u);
  EXPECT_TRUE(find_done(read_done_manifest(dir.path()), *a));
  EXPECT_TRUE(find_done(read_done_manifest(dir.path()), *b));
  // Modification times are counted from the Unix epoch.
  EXPECT_GT(a->modified_ns, 1'700'000'000'000'000'000);

  for (const char* damaged : {"{\"videos\": [", "[]", "{\"videos\": [{\"videoPath\": 3}]}"}) {
    write_file(dir / ".voxadeo-done.json", damaged);
    EXPECT_TRUE(read_done_manifest(dir.path()).empty()) << damaged;
  }
}

}  // namespace
}  // namespace voxadeo
