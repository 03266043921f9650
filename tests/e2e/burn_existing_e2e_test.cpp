// `voxadeo-cli burn`: a SubRip file the user already has, burned into the
// video and added as its track, with no service at all; a broken file
// refused with its line; a burn cancelled with Ctrl+C.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "base/process.hpp"
#include "e2e/e2e_fixtures.hpp"
#include "support/cli.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// No server is running: any attempt to reach one would fail the run.
const std::vector<std::string> kNoService = {"VOXADEO_API_BASE_URL=http://127.0.0.1:9/v1", "VOXADEO_API_KEY="};

// Binary mode keeps the line ends and the byte order mark just as given. The stream is a
// temporary, closed at the end of the statement, so the file is complete when the path is
// returned.
fs::path write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Returns bare names, not paths. The error code makes a missing folder give an empty list instead
// of an exception, which the Ctrl+C test needs while it waits for the folder to appear.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) found.push_back(e.path().filename());
  return found;
}

TEST(BurnExisting, burns_a_clean_subrip_file_and_adds_it_as_a_track_without_any_service) {
  testing::TempDir dir;
  // Starts with a byte order mark and uses "\r\n" line ends; the track read back below has
  // neither. The literal is split so that the cue number 1 is not read as part of the hex escape.
  const fs::path srt = write_text(dir / "mine.srt",
                                  "\xEF\xBB\xBF"
                                  "1\r\n00:00:00,500 --> 00:00:03,500\r\nMes propres sous-titres\r\n");
  const auto run = testing::run_cli({"burn", testing::e2e_media().speech_mp4.string(), srt.string(), "--out",
                                     (dir / "out").string(), "--track", "--style", "large,top,box"},
                                    kNoService);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_FALSE(run.lines.empty()) << run.out;
  const auto& answer = run.lines.back();
  // No subtitle file is written, since the user already has one: only the video and the track are
  // reported.
  EXPECT_TRUE(answer["srt_path"].is_null());
  EXPECT_TRUE(answer["vtt_path"].is_null());
  const fs::path video = answer["video_path"].get<std::string>();
  const fs::path track = answer["track_path"].get<std::string>();
  // Named as translate names its outputs.
  EXPECT_TRUE(std::regex_match(video.filename().string(), std::regex(R"(speech_\d{8}_\d{6}_fr\.mp4)"))) << video;
  EXPECT_EQ(track.filename().string(), video.stem().string() + "_piste.mp4");
  EXPECT_EQ(testing::subtitle_track_as_srt(track), "1\n00:00:00,500 --> 00:00:03,500\nMes propres sous-titres\n\n");
  // Drawn in the upper third (the look asked for), not in the lower one.
  const fs::path source = testing::e2e_media().speech_mp4;
  // Second 2.0 lies inside the cue, which runs from 0.5 to 3.5. The limit is 3.0 and not zero
  // because encoding the video again changes pixels slightly even where no text is drawn.
  EXPECT_GT(testing::frame_difference(source, video, 2.0, 0, 80), 3.0);
  EXPECT_LT(testing::frame_difference(source, video, 2.0, 160, 240), 3.0);
  EXPECT_EQ(files_in(dir / "out").size(), 2u);
}

TEST(BurnExisting, a_broken_subrip_file_is_refused_with_its_line_before_anything_is_made) {
  testing::TempDir dir;
  const fs::path srt =
      write_text(dir / "broken.srt", "1\n00:00:00,500 --> 00:00:01,500\nUn\n\n2\n00:00:02,000 -> 00:00:03,000\nDeux\n");
  const auto run = testing::run_cli(
      {"burn", testing::e2e_media().speech_mp4.string(), srt.string(), "--out", (dir / "out").string()}, kNoService);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("voxadeo-cli: Fichier SubRip invalide, ligne 6 : horaires attendus, sous la forme "
                         "00:00:01,000 --> 00:00:04,000."),
            std::string::npos)
      << run.err;
  // The output folder itself must be absent, so the subtitles are read before anything is created.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(BurnExisting, ctrl_c_during_the_burn_in_exits_130_and_leaves_nothing) {
  testing::TempDir dir;
  // One cue of ten minutes, so there is text to draw from the first frame on.
  const fs::path srt = write_text(dir / "long.srt", "1\n00:00:00,000 --> 00:10:00,000\nDix minutes\n");
  const fs::path out = dir / "out";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  auto cli = Process::spawn({.program = VOXADEO_CLI_PATH,
                             .args = {"burn", testing::long_video().string(), srt.string(), "--out", out.string()},
                             .stdout_mode = OutputMode::Capture,
                             .stderr_mode = OutputMode::Capture,
                             .env = env});
  ASSERT_TRUE(cli) << cli.error().message;
  // FFmpeg writes under a hidden name beside the reserved output.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool burning = false;
  while (!burning && std::chrono::steady_clock::now() < deadline) {
    // The folder may not exist yet in the first rounds; the list is then empty and the loop tries
    // again until the deadline.
    for (const auto& name : files_in(out)) burning |= name.string().starts_with(".voxadeo-");
    if (!burning) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(burning) << "the burn-in never began";
  cli->kill(SIGINT);
  auto ended = cli->wait();
  ASSERT_TRUE(ended) << ended.error().message;
  // 128 plus 2, the number of SIGINT.
  EXPECT_EQ(ended->exit_code, 130) << ended->err;
  EXPECT_TRUE(ended->err.ends_with("Cancelled\n")) << ended->err;
  EXPECT_FALSE(fs::exists(out)) << "the folder the run made is taken back";
}

}  // namespace
}  // namespace voxadeo
