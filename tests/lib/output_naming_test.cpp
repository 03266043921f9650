#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "core/output_naming.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(SanitizeOutputStem, cleans_each_case_of_the_table) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"a:b", "a_b"},
      {"  . report .  ", "report"},
      {" . . ", "video"},
      {"...", "video"},
      {"", "video"},
      {"My talk", "My talk"},
      {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
      {"tab\there", "tab_here"},
      {"\x7f\xc2\x80\xc2\x9f", "___"},
      {"café 🎬 v1.2", "café 🎬 v1.2"},
      // Spaces and dots go first, then Unicode white space: a no-break space
      // shields the dot behind it.
      {"\xc2\xa0.x.\xc2\xa0", ".x."},
      {"\xe3\x80\x80 title \xe2\x80\x83", "title"},
      {"\xc2\xa0", "video"},
      {"\x01", "_"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_output_stem(c.in), c.want) << c.in;
}

TEST(OutputStem, uses_video_when_the_stem_is_missing_or_not_utf8) {
  EXPECT_EQ(output_stem_for("/videos/My talk.mov"), "My talk");
  EXPECT_EQ(output_stem_for("/videos/....mp4"), "video");
  EXPECT_EQ(output_stem_for("/videos/bad\xff.mp4"), "video");
  EXPECT_EQ(output_stem_for("/videos/a:b.mkv"), "a_b");
}

TEST(BaseName, joins_stem_local_time_and_language) {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 14;
  tm.tm_hour = 9;
  tm.tm_min = 30;
  tm.tm_sec = 5;
  tm.tm_isdst = -1;
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(build_base_name("/in/My talk.mov", when), "My talk_20250314_093005_fr");
}

TEST(ShortenStem, cuts_between_characters_never_inside_one) {
  struct Case {
    std::string_view stem;
    std::size_t max_bytes;
    std::string_view want;
  };
  const Case cases[] = {
      {"short", 10, "short"},
      {"éééé", 8, "éééé"},
      {"éééé", 7, "ééé"},  // the fourth é would be cut in half
      {"éééé", 6, "ééé"},
      {"🎬🎬🎬", 11, "🎬🎬"},  // 4-byte characters: 8 bytes kept, not 11
      {"🎬🎬🎬", 8, "🎬🎬"},
      {"a🎬", 3, "a"},
      {"My talk . and more", 9, "My talk"},  // the cut end is trimmed again
      {"🎬abc", 0, "🎬"},                      // the first character always stays
  };
  for (const auto& c : cases) EXPECT_EQ(shorten_stem(c.stem, c.max_bytes), c.want) << c.stem << " " << c.max_bytes;
}

TEST(BaseName, shortens_the_stem_so_that_the_longest_output_name_fits) {
  const auto when = std::chrono::system_clock::now();
  std::string stem;
  for (int i = 0; i < 118; ++i) stem += "é";  // 236 bytes
  for (const std::size_t limit : {std::size_t{255}, std::size_t{143}}) {
    const std::string base = build_base_name("/in/" + stem + ".mp4", when, limit);
    // The longest name: a random suffix ("_" + 36), then the video with a
    // subtitle track's "_piste.mp4".
    EXPECT_LE(base.size() + 37 + 10, limit) << limit;
    EXPECT_GT(base.size() + 37 + 10, limit - 2) << "no more cut than needed: " << limit;
    EXPECT_TRUE(base.starts_with("éé")) << base;
  }
  EXPECT_EQ(build_base_name("/in/My talk.mov", when, 255).find("My talk_"), 0u);
  TempDir dir;
  EXPECT_EQ(file_name_limit(dir.path()), 255u);
  EXPECT_EQ(file_name_limit(dir / "missing"), 255u);
}

TEST(BuildOutputPaths, adds_a_suffix_only_for_wanted_outputs_that_exist) {
  TempDir dir;
  const std::string base = "clip_20250314_093005_fr";
  const OutputWanted srt_only{.srt = true};

  auto first = build_output_paths(dir.path(), base, srt_only);
  EXPECT_EQ(first.srt, dir / (base + ".srt"));
  EXPECT_EQ(first.vtt, dir / (base + ".vtt"));
  EXPECT_EQ(first.mp4, dir / (base + ".mp4"));

  write_file(first.srt, "1");
  auto second = build_output_paths(dir.path(), base, srt_only);
  EXPECT_EQ(second.srt, dir / (base + "_2.srt"));
  write_file(second.srt, "2");
  EXPECT_EQ(build_output_paths(dir.path(), base, srt_only).srt, dir / (base + "_3.srt"));

  // Only VTT wanted: the existing SRTs do not matter.
  EXPECT_EQ(build_output_paths(dir.path(), base, {.vtt = true}).vtt, dir / (base + ".vtt"));
  write_file(dir / (base + ".vtt"), "v");
  EXPECT_EQ(build_output_paths(dir.path(), base, {.vtt = true}).vtt, dir / (base + "_2.vtt"));

  // A dangling link does not take the name; a link to a file does.
  fs::create_symlink(dir / "nowhere", dir / (base + ".mp4"));
  EXPECT_EQ(build_output_paths(dir.path(), base, {.mp4 = true}).mp4, dir / (base + ".mp4"));
}

TEST(BuildOutputPaths, the_video_with_a_subtitle_track_keeps_both_of_its_names_free) {
  TempDir dir;
  const std::string base = "clip_20250314_093005_fr";
  EXPECT_EQ(build_output_paths(dir.path(), base, {}).track, dir / (base + "_piste.mp4"));
  // A burned video of that name is no reason to move the track.
  write_file(dir / (base + ".mp4"), "burned");
  EXPECT_EQ(build_output_paths(dir.path(), base, {.track = true}).track, dir / (base + "_piste.mp4"));
  // Its Matroska form (a picture MP4 cannot hold) takes the name too.
  write_file(dir / (base + "_piste.mkv"), "m");
  auto taken = build_output_paths(dir.path(), base, {.srt = true, .track = true});
  EXPECT_EQ(taken.track, dir / (base + "_2_piste.mp4"));
  EXPECT_EQ(taken.srt, dir / (base + "_2.srt")) << "all outputs of a run share one name";
  write_file(dir / (base + "_2_piste.mp4"), "m");
  EXPECT_EQ(build_output_paths(dir.path(), base, {.track = true}).track, dir / (base + "_3_piste.mp4"));
}

TEST(BuildOutputPaths, falls_back_to_a_random_uuid_when_a_thousand_names_are_taken) {
  TempDir dir;
  const std::string base = "x_fr";
  write_file(dir / "x_fr.srt", "");
  for (int i = 2; i <= 1000; ++i) write_file(dir / ("x_fr_" + std::to_string(i) + ".srt"), "");
  const auto paths = build_output_paths(dir.path(), base, {.srt = true});
  const std::regex uuid_name(R"(x_fr_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.srt)");
  EXPECT_TRUE(std::regex_match(paths.srt.filename().string(), uuid_name)) << paths.srt;
  EXPECT_EQ(paths.srt.stem(), paths.vtt.stem());
}

// Eight runs choosing names for the same video in the same second, at once:
// each holds a name of its own, in the suffix order, and nothing else is made.
TEST(ReserveOutputPaths, runs_choosing_at_the_same_moment_get_distinct_names) {
  TempDir dir;
  constexpr int kRuns = 8;
  std::vector<fs::path> srt(kRuns);
  {
    std::vector<std::jthread> runs;
    for (int i = 0; i < kRuns; ++i) {
      runs.emplace_back([&, i] {
        auto paths = reserve_output_paths(dir.path(), "talk_20250314_093005_fr", {.srt = true, .mp4 = true});
        if (paths) srt[i] = paths->srt;
      });
    }
  }
  std::set<std::string> names;
  for (const auto& p : srt) names.insert(p.filename().string());
  std::set<std::string> want{"talk_20250314_093005_fr.srt"};
  for (int i = 2; i <= kRuns; ++i) want.insert("talk_20250314_093005_fr_" + std::to_string(i) + ".srt");
  EXPECT_EQ(names, want);
  int files = 0;
  for (const auto& item : fs::directory_iterator(dir.path())) {
    ++files;
    EXPECT_EQ(fs::file_size(item.path()), 0U) << item.path();
    EXPECT_NE(item.path().extension(), ".vtt") << "an output not wanted was made";
  }
  EXPECT_EQ(files, 2 * kRuns);
}

TEST(ReserveOutputPaths, the_subtitle_track_is_held_under_both_of_its_names_like_every_other_output) {
  struct Case {
    std::string what;
    OutputWanted wanted;
    std::vector<std::string> first, second;  // files each reservation creates
  };
  const std::string base = "clip_20250314_093005_fr";
  const std::vector<Case> cases = {
      {"the track alone",
       {.track = true},
       {base + "_piste.mkv", base + "_piste.mp4"},
       {base + "_2_piste.mkv", base + "_2_piste.mp4"}},
      {"the track with a SubRip file",
       {.srt = true, .track = true},
       {base + ".srt", base + "_piste.mkv", base + "_piste.mp4"},
       {base + "_2.srt", base + "_2_piste.mkv", base + "_2_piste.mp4"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto first = reserve_output_paths(dir.path(), base, c.wanted);
    auto second = reserve_output_paths(dir.path(), base, c.wanted);
    ASSERT_TRUE(first && second) << c.what;
    EXPECT_NE(first->track, second->track) << c.what;
    EXPECT_EQ(first->track_mkv, dir / (base + "_piste.mkv")) << c.what;
    std::set<std::string> made;
    for (const auto& item : fs::directory_iterator(dir.path())) made.insert(item.path().filename().string());
    std::set<std::string> want(c.first.begin(), c.first.end());
    want.insert(c.second.begin(), c.second.end());
    EXPECT_EQ(made, want) << c.what;
  }
}

TEST(ReserveOutputPaths, a_dangling_link_keeps_its_name_and_a_folder_it_cannot_write_fails) {
  TempDir dir;
  fs::create_symlink(dir / "nowhere.srt", dir / "talk_fr.srt");
  auto paths = reserve_output_paths(dir.path(), "talk_fr", {.srt = true});
  ASSERT_TRUE(paths) << paths.error().message;
  EXPECT_EQ(paths->srt.filename(), "talk_fr_2.srt");
  EXPECT_FALSE(fs::exists(dir / "nowhere.srt")) << "nothing is written through the link";

  auto missing = reserve_output_paths(dir / "missing", "talk_fr", {.vtt = true});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Failed to create output file talk_fr.vtt: No such file or directory");
}

TEST(LegacyCleanup, empties_the_folder_counts_what_it_freed_and_keeps_the_folder) {
  TempDir data;
  const fs::path legacy = data / "output";
  write_file(legacy / "a.srt", std::string(10, 'a'));
  write_file(legacy / "b.vtt", std::string(20, 'b'));
  write_file(legacy / "nested" / "c.mp4", std::string(30, 'c'));
  fs::create_directories(legacy / "empty");
  TempDir outside;
  write_file(outside / "target.txt", std::string(1000, 't'));
  fs::create_symlink(outside / "target.txt", legacy / "link");
  const auto link_size = fs::read_symlink(legacy / "link").string().size();

  auto first = cleanup_legacy_output_dir(data.path());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->deleted_files, 4u);
  EXPECT_EQ(first->deleted_dirs, 2u);
  EXPECT_EQ(first->bytes_freed, 60u + link_size);
  EXPECT_TRUE(fs::is_directory(legacy));
  EXPECT_TRUE(fs::is_empty(legacy));
  EXPECT_EQ(testing::read_file(outside / "target.txt").size(), 1000u);

  auto second = cleanup_legacy_output_dir(data.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->deleted_files, 0u);
  EXPECT_EQ(second->deleted_dirs, 0u);
  EXPECT_EQ(second->bytes_freed, 0u);
}

TEST(LegacyCleanup, answers_each_failure_of_the_table) {
  TempDir data;
  // Missing: zeros, nothing created.
  auto missing = cleanup_legacy_output_dir(data.path());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->deleted_files + missing->deleted_dirs + missing->bytes_freed, 0u);
  EXPECT_FALSE(fs::exists(data / "output"));

  write_file(data / "output", "not a folder");
  auto file = cleanup_legacy_output_dir(data.path());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, "Legacy output path is not a directory");

  auto no_dir = cleanup_legacy_output_dir(std::unexpected(Error{"HOME is not set"}));
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().message, "App data dir unavailable: HOME is not set");
}

TEST(LegacyCleanup, a_legacy_folder_that_is_a_link_is_removed_as_a_link_and_never_followed) {
  TempDir data;
  TempDir elsewhere;
  write_file(elsewhere / "precious.txt", "keep me");
  write_file(elsewhere / "inner" / "also.txt", "keep me too");
  write_file(elsewhere / "file.txt", "a file");
  struct Case {
    fs::path target;
  };
  for (const Case& c : {Case{elsewhere.path()}, Case{elsewhere / "file.txt"}, Case{elsewhere / "absent"}}) {
    fs::create_symlink(c.target, data / "output");
    const auto link_size = fs::read_symlink(data / "output").string().size();
    auto r = cleanup_legacy_output_dir(data.path());
    ASSERT_TRUE(r) << r.error().message << " " << c.target;
    EXPECT_EQ(r->deleted_files, 1u) << c.target;
    EXPECT_EQ(r->deleted_dirs, 0u) << c.target;
    EXPECT_EQ(r->bytes_freed, link_size) << c.target;
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "output"))) << c.target;
  }
  EXPECT_EQ(testing::read_file(elsewhere / "precious.txt"), "keep me");
  EXPECT_EQ(testing::read_file(elsewhere / "inner" / "also.txt"), "keep me too");
  EXPECT_EQ(testing::read_file(elsewhere / "file.txt"), "a file");
}

TEST(LegacyCleanup, reports_the_first_error_and_keeps_what_was_removed) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may remove anything";
  TempDir data;
  write_file(data / "output" / "locked" / "f.txt", "x");
  fs::permissions(data / "output" / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  auto r = cleanup_legacy_output_dir(data.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to clean legacy output directory: Permission denied");
}

}  // namespace
}  // namespace voxadeo
